// The registry protocol's framing and the "register" and "unregister" requests.
//
// One exchange: the client opens a stream for "/halvik/registry/1.0.0", writes one request as
// a JSON value followed by a line feed, reads one reply value and closes the stream. Replies
// are bounded (kMaxReplyBytes); ReplyScanner finds where the reply value ends without
// needing the line feed or the end of the stream. Pure functions; RegistryLink is what the
// callers are given to reach the signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/presence/peer_addrs.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/json/value_scanner.h"
#include "core/wire/signal_records.h"

namespace zv::presence {

inline constexpr std::string_view kRegistryProtocol = "/halvik/registry/1.0.0";
inline constexpr std::string_view kAppName = "zarvane";
inline constexpr std::chrono::seconds kRegistryLimit{15};
inline constexpr std::chrono::seconds kGoodbyeLimit{2};
inline constexpr std::size_t kMaxReplyBytes = 4 << 20;

// The request as written on the stream: compact JSON and a line feed.
std::string requestLine(const wire::RegistryReq& req);

// Finds the end of the first JSON object in a byte stream fed in pieces.
class ReplyScanner {
 public:
  // Takes the next bytes. Returns the number of bytes of `data` that belong to the value once
  // it is complete, nullopt while more are needed. Errors: kProtocol when the value is not an
  // object, kTooLarge past kMaxReplyBytes.
  Result<std::optional<std::size_t>> feed(std::string_view data);
  // The bytes of the value taken so far.
  const std::string& value() const { return scan_.value(); }

 private:
  json::ValueScanner scan_{kMaxReplyBytes, /*arrays=*/false};
};

// Decodes a reply; a reply without "ok" reads as refused.
Result<wire::RegistryResp> decodeReply(std::string_view value);

// Reaches the signal. One call is one exchange on a fresh stream, bounded by `limit` for
// opening the stream and for the exchange. `allowLimited` lets it run over a relayed
// connection.
class RegistryLink {
 public:
  virtual ~RegistryLink() = default;
  virtual Result<wire::RegistryResp> exchange(const PeerAddrs& signal, const wire::RegistryReq& req,
                                              std::chrono::seconds limit, bool allowLimited) = 0;
  // Opens a stream, writes the request, then reads one reply and ignores it (and any read
  // error). Fails only when the stream cannot be opened or written.
  virtual Status sendIgnoringReply(const PeerAddrs& signal, const wire::RegistryReq& req,
                                   std::chrono::seconds limit, bool allowLimited) = 0;
};

// What a "register" carries besides cmd and app.
struct RegisterFacts {
  std::string tenant;
  std::vector<std::string> hostAddrs;     // advertised, after the address filter
  std::vector<std::string> circuitAddrs;  // from the reservation table
  std::string machineName;                // may be blank
  std::function<std::string()> systemHostName;
  std::string room;  // 64 hex, or empty without a circle
  std::string os;    // describeOS
  std::string adminToken, shareToken;
  std::map<std::string, std::int64_t> relayRtt;
  std::map<std::string, wire::LegSpeed> relayLeg;
  std::vector<std::string> cards;
  std::string boxPub, boxSig;
  std::optional<wire::AccountAssert> assertion;  // only a current one
};

wire::RegistryReq buildRegisterRequest(const RegisterFacts& f);
wire::RegistryReq buildUnregisterRequest(std::string tenant);

// Where the parts of an accepted registration go. Each hook may be empty.
struct RegisterSinks {
  std::function<void(const std::vector<std::string>&)> replaceTakenCards;
  std::function<void(const std::vector<wire::KnockMail>&)> fileMailedKnocks;
  std::function<void(const std::vector<wire::ChatMail>&)> collectChatMail;
  std::function<void(const std::vector<wire::RosterEntry>&)> putRoster;
  std::function<void(std::string_view)> noteSignalVersion;
};

// Text of a refused registration: the signal's err, or a plain sentence when it gave none.
inline constexpr std::string_view kRefusedWithoutReason =
    "the signal refused the registration without giving a reason";

// One registration over `link`: sends the request, passes the signal's build on, hands an
// accepted reply's parts to `sinks`, logs "[listener] registered with signal (...)" and
// returns the reply. A refusal is an error (kDenied).
Result<wire::RegistryResp> registerWithSignal(RegistryLink& link, const PeerAddrs& signal,
                                              const RegisterFacts& facts,
                                              const RegisterSinks& sinks, const LogHook& log);

// The goodbye: one "unregister" within 2 s, over a relayed connection when that is all there
// is. The reply and every failure are ignored; success is logged.
void sayGoodbyeToSignal(RegistryLink& link, const PeerAddrs& signal, const std::string& tenant,
                        const LogHook& log);

}  // namespace zv::presence
