/*
 * Turns requests about channels into changes on the engine and JSON answers. Input is trimmed and
 * checked before anything changes, so a refused name or mode leaves the state as it was. The
 * answers are then built from what the engine and its dialer report after the change. Pins are
 * wishes and the active set is what is usable now; `selectedChannel` reconciles the two for
 * display.
 */
#include "client/channels/channel_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "client/channels/channel_engine.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::channels {

using json::Json;

Status applyChannelPick(Picks& picks, const std::vector<std::string>& configured,
                        std::string_view nameIn, std::string_view dirIn) {
  const std::string name(text::trimSpace(nameIn));
  // Checked before any pin is written. An empty name skips the check, since it clears a pin rather
  // than naming a channel.
  if (!name.empty() && std::find(configured.begin(), configured.end(), name) == configured.end()) {
    return makeError(Errc::kInvalid, "unknown channel: " + name);
  }
  const std::string_view dir = text::trimSpace(dirIn);
  // The match is case-sensitive, so " down " sets the down pin, while "Up" falls through to the
  // last branch and pins every direction.
  if (dir == "up") {
    picks.up = name;
  } else if (dir == "down") {
    picks.down = name;
  } else {
    picks.all = name;
    picks.up.clear();
    picks.down.clear();
  }
  return okStatus();
}

// With relay-tcp and nat active and lan inactive, a pin on relay-tcp returns relay-tcp, while a
// pin on lan or no pin returns nat, whose rank 2 beats 5.
std::string selectedChannel(const std::vector<std::pair<std::string, bool>>& activeSet,
                            const std::string& allPick) {
  std::string best;
  int bestRank = 0;
  for (const auto& [name, active] : activeSet) {
    if (!active) continue;
    if (name == allPick) return allPick;
    const int rank = channelRank(name);
    // The empty check lets the first active channel in whatever its rank; the strict comparison
    // then keeps the earlier of two equal ranks.
    if (best.empty() || rank < bestRank) {
      best = name;
      bestRank = rank;
    }
  }
  return best.empty() ? allPick : best;
}

std::string selectedChannel(const zarvaneChannels& engine, const std::string& allPick) {
  return selectedChannel(engine.activeChannelSet(), allPick);
}

Json buildChannelsJSON(const zarvaneChannels* engine, const Picks& picks) {
  Json rows = Json::array();
  if (!engine) return rows;
  const auto& app = engine->dialer();
  // One snapshot serves both the selection and the rows, so the selected name is judged by the
  // same active flags the rows show.
  const auto activeSet = engine->activeChannelSet();
  const std::string selected = selectedChannel(activeSet, picks.all);
  const auto relays = app.liveRelayByChannel();
  for (const auto& [name, active] : activeSet) {
    const auto [up, down] = app.channelSpeed(name);
    Json r = Json::object();
    r["name"] = name;
    r["active"] = active;
    r["up"] = up;
    r["down"] = down;
    r["rate"] = formatChannelRate(up, down);
    r["selected"] = name == selected;
    // The pin itself, even while its channel is down: with lan pinned but inactive and nat active,
    // lan's row is picked and nat's is selected.
    r["picked"] = !picks.all.empty() && name == picks.all;
    if (auto note = app.channelNote(name); !note.empty()) r["note"] = note;
    if (auto it = relays.find(name); it != relays.end() && !it->second.empty()) {
      r["relay"] = it->second;
    }
    r["picked_up"] = !picks.up.empty() && name == picks.up;
    r["picked_down"] = !picks.down.empty() && name == picks.down;
    const auto [legUp, legDown] = app.relayLegListener(name);
    // Zero means nothing to show, so the key is left out; readers must test for its presence.
    if (legUp != 0) r["leg2_up"] = legUp;
    if (legDown != 0) r["leg2_down"] = legDown;
    if (engine->channelRemembered(name)) r["remembered"] = true;
    if (auto ago = engine->channelMeasuredAgo(name); ago != 0) r["measured_ago"] = ago;
    rows.push_back(std::move(r));
  }
  return rows;
}

Json channelListing(zarvaneChannels& engine, std::string_view measuring) {
  const std::string peer = engine.focused();
  // Has to come before the rows are built, as they read the rates and the remembered marks.
  engine.seedRememberedChannels(peer);
  Json out = Json::object();
  out["peer"] = peer;
  out["channels"] = buildChannelsJSON(&engine, engine.picks());
  out["selected"] = selectedChannel(engine, engine.picks().all);
  out["mode"] = engine.picks().mode;
  out["measuring"] = std::string(measuring);
  return out;
}

Json applyChannelMode(zarvaneChannels& engine, std::string_view modeIn) {
  std::string mode(text::trimSpace(modeIn));
  // Automatic is kept as the empty string, so the answer to "auto" carries an empty mode; only the
  // log spells it out.
  if (mode == "auto") mode.clear();
  if (!mode.empty() && mode != "relay" && mode != "direct") {
    return {{"error", "unknown mode: " + mode}};
  }
  engine.setMode(mode);
  proclog::Logf("[zarvane] channel mode: {}", mode.empty() ? "auto" : mode);
  return {{"mode", mode}, {"selected", engine.channelFor("")}};
}

// Answers from the picks as they stand after the change. "picked" is the pin for every direction,
// so pinning lan for "up" while relay-tcp is pinned for all still answers relay-tcp.
Json applyChannelSelect(zarvaneChannels& engine, std::string_view name, std::string_view dir) {
  auto picks = engine.applyPick(name, dir);
  if (!picks) return {{"error", picks.error().text}};
  const std::string& all = picks->all;
  // Without a pin for all directions there is nothing to wait for; with one, only that channel
  // being active makes it ready.
  bool ready = all.empty();
  for (const auto& [n, active] : engine.activeChannelSet()) {
    if (n == all && active) ready = true;
  }
  if (!all.empty()) {
    proclog::Logf("[zarvane] channel locked to {} for {} (ready={})", all,
                  dir.empty() ? std::string_view("both directions") : dir, ready);
  } else {
    proclog::Logf("[zarvane] channel: auto ({})", dir.empty() ? std::string_view("all") : dir);
  }
  return {{"picked", all}, {"selected", selectedChannel(engine, all)}, {"ready", ready}};
}

Json relayListing(zarvaneChannels& engine, const std::string* pin) {
  auto& app = engine.dialer();
  auto& relays = app.relays();
  if (pin) {
    const std::string value(text::trimSpace(*pin));
    relays.relays().pin(value);
    proclog::Logf("[zarvane] relay pinned to {}", text::goQuote(value));
  }
  // Turns the channel-to-relay map round into relay to channels. The fixed order of names sets the
  // order in each list: a relay carrying relay-tcp and relay-wss gets relay-wss first.
  std::map<std::string, std::vector<std::string>> inUse;
  const auto live = app.liveRelayByChannel();
  for (const char* ch : {"relay-wss", "relay-udp", "relay-tcp", "relay"}) {
    if (auto it = live.find(ch); it != live.end() && !it->second.empty()) {
      inUse[it->second].push_back(ch);
    }
  }
  const auto listener = app.currentListener();
  const std::string listenerId = listener ? listener->id.toBase58() : std::string();
  // Scores belong to a pair of listener and relay, so without a current listener every relay
  // scores 0, the same as one with no score yet.
  auto score = [&relays, &listenerId](const std::string& relay) -> std::int64_t {
    if (listenerId.empty()) return 0;
    return relays.relayScore(listenerId, relay).value_or(0);
  };
  Json rows = Json::array();
  for (const auto& c :
       dialer::relayChoices(relays.relays().knownRelays(), listener ? &listener->addrs : nullptr,
                            inUse, score, relays.myRegion())) {
    rows.push_back(dialer::toJson(c));
  }
  return {{"relays", std::move(rows)}, {"pinned", relays.relays().pinnedRelay()}};
}

}  // namespace zv::channels
