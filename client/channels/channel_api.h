// What the channel routes and the channel socket show and change: the channel rows
// (`buildChannelsJSON`), the channel shown as selected (`selectedChannel`), pins
// (`applyChannelPick`), the whole channel listing, the mode and the relay listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/channels/channel_choice.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::channels {

class zarvaneChannels;

// Pins `name` ("" clears) for "up", "down" or anything else (every direction: the up and
// down pins are cleared too). `configured` are the channel names. The mode stays as it is.
// The caller holds the picks lock.
// Errors: "unknown channel: <name>".
Status applyChannelPick(Picks& picks, const std::vector<std::string>& configured,
                        std::string_view name, std::string_view dir);

// The pin for every direction when that channel is active; else the best-ranked active
// channel; else the pin itself ("" or an inactive channel).
std::string selectedChannel(const std::vector<std::pair<std::string, bool>>& activeSet,
                            const std::string& allPick);
std::string selectedChannel(const zarvaneChannels& engine, const std::string& allPick);

// One row per configured channel, in configured order ("name", "active", "up", "down",
// "rate", "selected", "picked", "note", "relay", "picked_up", "picked_down", "leg2_up",
// "leg2_down", "remembered", "measured_ago"); an empty list without an engine.
json::Json buildChannelsJSON(const zarvaneChannels* engine, const Picks& picks);

// The channel listing: {"peer", "channels", "selected", "mode", "measuring"}. The remembered
// rates are seeded first. `measuring` names the holder of the measurement gate.
json::Json channelListing(zarvaneChannels& engine, std::string_view measuring);

// The mode route: "" and "auto" (after trimming) are automatic; "relay" and "direct" clear
// every pin; anything else answers {"error": "unknown mode: <mode>"}. Answers {"mode",
// "selected"}.
json::Json applyChannelMode(zarvaneChannels& engine, std::string_view mode);

// The select route's answer for `name` and `dir`: {"picked", "selected", "ready"}, or
// {"error"}.
json::Json applyChannelSelect(zarvaneChannels& engine, std::string_view name, std::string_view dir);

// The relay listing {"relays", "pinned"}; `pin` (when given, "" removes the pin) pins a relay
// first.
json::Json relayListing(zarvaneChannels& engine, const std::string* pin);

}  // namespace zv::channels
