// The records of the signal registry protocol ("/halvik/registry/1.0.0": one request line,
// one reply value per stream), the roster push and the registry web service's "/api/info"
// answer. JSON keys are given beside each field; "omit" marks a field left out when empty
// ("", 0, false, an empty list or map, an absent record). Readers ignore unknown keys.
// Decoding never throws: a value of the wrong type is an error value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/hostinfo/hostinfo.h"
#include "core/json/json_fwd.h"

namespace zv::wire {

// Throughput of a relay leg in MiB/s.
struct LegSpeed {
  double up = 0;    // "up"
  double down = 0;  // "down"
};
ZV_JSON_RECORD(LegSpeed);

struct PeerUsage {
  std::string peer;      // "peer"
  std::int64_t in = 0;   // "in"
  std::int64_t out = 0;  // "out"
};
ZV_JSON_RECORD(PeerUsage);

struct GatewayCertBundle {
  std::string fullchain;  // "fullchain"
  std::string privkey;    // "privkey"
  std::string notAfter;   // "not_after", omit
  std::string serial;     // "serial", omit
};
ZV_JSON_RECORD(GatewayCertBundle);

// A knock held at the signal for an offline machine.
struct KnockMail {
  std::string from;     // "from"
  std::string to;       // "to"
  std::string code;     // "code"
  std::string name;     // "name", omit
  std::string os;       // "os", omit
  std::int64_t at = 0;  // "at", unix seconds
  std::string sig;      // "sig", base64
  std::string pub;      // "pub", base64 of the marshalled public key
};
ZV_JSON_RECORD(KnockMail);

// A chat message held at the signal, sealed to the recipient.
struct ChatMail {
  std::string from;     // "from"
  std::string to;       // "to"
  std::string id;       // "id"
  std::int64_t at = 0;  // "at"
  std::string box;      // "box", base64 of the sealed box
};
ZV_JSON_RECORD(ChatMail);

// An account service's signed statement that a machine belongs to an account.
struct AccountAssert {
  std::string peer;      // "peer"
  std::string account;   // "account"
  std::int64_t exp = 0;  // "exp"
  std::string sig;       // "sig"
};
ZV_JSON_RECORD(AccountAssert);

struct RosterEntry {
  std::string peer;        // "peer"
  std::string host;        // "host", omit
  std::string alias;       // "alias", omit
  std::string room;        // "room", omit
  std::int64_t seen = 0;   // "seen", omit
  std::int64_t added = 0;  // "added", omit
};
ZV_JSON_RECORD(RosterEntry);

struct RosterPush {
  std::string app;                  // "app", omit
  std::vector<RosterEntry> roster;  // "roster"
};
ZV_JSON_RECORD(RosterPush);

struct RegistryReq {
  std::string cmd;                               // "cmd"
  std::string token;                             // "token", omit
  std::string kind;                              // "kind", omit
  std::vector<std::string> addrs;                // "addrs", omit
  std::string hostname;                          // "hostname", omit
  std::string os;                                // "os", omit
  std::string room;                              // "room", omit
  std::vector<std::string> rooms;                // "rooms", omit
  std::vector<std::string> cards;                // "cards", omit
  std::optional<KnockMail> mail;                 // "mail", omit
  std::optional<ChatMail> chatMail;              // "chat_mail", omit
  std::string boxPub;                            // "box_pub", omit
  std::string boxSig;                            // "box_sig", omit
  std::optional<AccountAssert> assertion;        // "assert", omit
  std::string target;                            // "target", omit
  std::string alias;                             // "alias", omit
  std::vector<std::string> peers;                // "peers", omit
  std::string app;                               // "app", omit
  std::string adminToken;                        // "admin_token", omit
  std::string shareToken;                        // "share_token", omit
  std::string tenant;                            // "tenant", omit
  std::string grant;                             // "grant", omit
  std::string mailEmail;                         // "mail_email", omit
  std::string mailCode;                          // "mail_code", omit
  std::string mailDevice;                        // "mail_device", omit
  std::map<std::string, std::int64_t> relayRtt;  // "relay_rtt", omit; milliseconds
  std::map<std::string, LegSpeed> relayLeg;      // "relay_leg", omit
  std::string role;                              // "role", omit
  bool retiring = false;                         // "retiring", omit
  std::string version;                           // "version", omit
  std::string announce;                          // "announce", omit
  std::string region;                            // "region", omit
  std::string certNotAfter;                      // "cert_not_after", omit
  std::string certSerial;                        // "cert_serial", omit
  std::string config;                            // "config", omit
  std::vector<PeerUsage> usage;                  // "usage", omit
  std::optional<hostinfo::Info> host;            // "host", omit
};
ZV_JSON_RECORD(RegistryReq);

struct RegistryListEntry {
  std::string peer;                              // "peer"
  std::vector<std::string> addrs;                // "addrs", omit
  std::string hostname;                          // "hostname", omit
  std::string os;                                // "os", omit
  std::string updated;                           // "updated", omit; RFC 3339
  std::string room;                              // "room", omit
  std::map<std::string, std::int64_t> relayRtt;  // "relay_rtt", omit
  std::map<std::string, LegSpeed> relayLeg;      // "relay_leg", omit
  std::string boxPub;                            // "box_pub", omit
  std::string boxSig;                            // "box_sig", omit
  std::string observed;                          // "observed", omit
};
ZV_JSON_RECORD(RegistryListEntry);

struct RegistryResp {
  bool ok = false;                           // "ok"; a reply without it reads as false
  std::string err;                           // "err", omit
  std::string peer;                          // "peer", omit
  std::vector<std::string> addrs;            // "addrs", omit
  std::string hostname;                      // "hostname", omit
  std::string os;                            // "os", omit
  std::string updated;                       // "updated", omit
  std::vector<RegistryListEntry> listeners;  // "listeners", omit
  std::string warn;                          // "warn", omit
  std::vector<std::string> cardsTaken;       // "cards_taken", omit
  std::vector<KnockMail> mail;               // "mail", omit
  std::vector<ChatMail> chatMail;            // "chat_mail", omit
  std::vector<RosterEntry> roster;           // "roster", omit
  std::vector<std::string> relays;           // "relays", omit
  std::optional<GatewayCertBundle> cert;     // "cert", omit
  bool refreshCert = false;                  // "refresh_cert", omit
  bool upgrade = false;                      // "upgrade", omit
  std::string signalVersion;                 // "signal_version", omit
};
ZV_JSON_RECORD(RegistryResp);

// The registry web service's "/api/info" answer.
struct SignalWebInfo {
  std::string peer;                      // "peer"
  std::int64_t port = 0;                 // "port"
  std::vector<std::string> addrs;        // "addrs"
  std::optional<RegistryResp> listener;  // "listener", omit
  std::string time;                      // "time"
  std::vector<std::string> relays;       // "relays", omit
  std::string version;                   // "version", omit
};
ZV_JSON_RECORD(SignalWebInfo);

}  // namespace zv::wire
