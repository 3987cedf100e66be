// Held chat mail: a chat line that the outbox could not deliver is signed by this machine's
// identity key, sealed to the recipient's published sealing key and left at the signal
// ("chatmail"); lines held for this machine come back in the "chat_mail" list of a
// registration reply and are opened, checked and filed as if they had arrived directly.
//
// HeldMail owns this machine's sealing key and the keyring. Everything else it needs (the
// clock, the identity key, the signal, the chat area's checks and filing) comes through Deps,
// which the composition root implements. Deposits run on the chat outbox's retry task, one
// at a time; collection runs on the registration of the signal loop; the keyring is fed by
// whoever reads "list" and "where" replies. Any thread may call any method.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/heldmail/box_key.h"
#include "client/heldmail/keyring.h"
#include "client/heldmail/seal.h"
#include "core/base/result.h"
#include "core/wire/signal_records.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/net/stream.h"

namespace zv::heldmail {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kHeldRoute = "held at the signal";
inline constexpr std::string_view kNoRecipientKey =
    "that machine has not published a key to seal messages to";
inline constexpr std::string_view kNoIdentityKey = "this machine has no identity key to sign with";
inline constexpr std::string_view kSignalWouldNotHold = "the signal would not hold the message";

// A line of the chat outbox, as the outbox hands it over.
struct OutboxLine {
  std::string peer;  // the recipient's peer id in base58
  std::string id;    // the line id
  std::int64_t at = 0;
  std::string text;
  bool mailed = false;  // already left at the signal
};

// A held line that passed every check, to be filed in its conversation with the path label
// "peer", the route kHeldRoute and no attachment.
struct HeldLine {
  std::string conversation;  // the sender's user id, or the signed From when that is blank
  std::string from;          // the sender's peer id as the signed body carries it
  std::string name;          // the shown sender: the body's trimmed name, else From
  std::string status;        // "incoming from <name>"
  std::string text;
  std::string id;
  std::int64_t at = 0;
};

// The outbox's side of one line: what a deposit's outcome changes there.
class MailMarks {
 public:
  virtual ~MailMarks() = default;
  virtual void markMailed(const std::string& lineId) = 0;
  virtual void noteMailFailed(const std::string& lineId, const std::string& err) = 0;
};

// What opening one held record gave: the signed body, or nothing with the log line that says
// why (empty for records that are skipped without a word).
struct Opened {
  std::optional<MailBody> body;
  libp2p::PeerId sender;  // parsed from the body's From when body is set
  std::string drop;
};

// Opens a held record with this machine's sealing key (null while it has none) and checks
// it: readable inside the seal, addressed to `self`, sent by a peer whose id carries its key
// and whose signature covers the body. No state; the fuzz target drives it.
Opened openHeldRecord(const BoxKeyPair* key, std::string_view self, const wire::ChatMail& record);

class HeldMail {
 public:
  class Deps {
   public:
    virtual ~Deps() = default;
    virtual WallTime now() const = 0;
    // This machine's identity key; null when there is none.
    virtual const libp2p::PrivateKey* identityKey() const = 0;
    // The machine's name as it shows it to others (currentServerName).
    virtual std::string machineName() const = 0;
    // One registry exchange with the current signal: stamps the process's tenant and the
    // app name, connects first when needed, 15 s in all. Errors: "not connected to a
    // signal", connection, stream and decoding errors. The reply comes back whatever its ok.
    virtual libp2p::Task<Result<wire::RegistryResp>> askSignal(wire::RegistryReq req) = 0;
    // The checks the chat handler applies to a sender (contacts, own-circle admission,
    // a chat grant in force): "" when the peer may send lines, else the reason.
    virtual std::string chatRefusal(const std::string& peer) = 0;
    // The user a peer counts for (UserIDForConn); may be blank.
    virtual std::string userIdFor(const std::string& peer) const = 0;
    // The chat handler's duplicate filter: true the first time a (from, id) pair is seen.
    virtual bool firstTime(const std::string& from, const std::string& id) = 0;
    virtual void fileLine(const HeldLine& line) = 0;
    // After a collection that filed `count` lines (at least one): save the history at once
    // and draw the user's attention.
    virtual void afterFiling(int count) = 0;
    virtual void log(std::string_view line) = 0;
  };

  explicit HeldMail(Deps& deps) : deps_(deps) {}

  // Loads or makes the sealing key and signs it, then loads the keyring. A path that could
  // not be found is logged (sealing key) or keeps the keyring in memory (keyring).
  void start(const Result<std::string>& boxKeyPath, const Result<std::string>& keyringPath);

  // What every registration carries: "box_pub" and "box_sig"; empty while the key is not ready.
  BoxKey::Published registrationFields() const { return box_.published(); }
  // Fed from the "box_pub" and "box_sig" of "list" and "where" replies.
  void learnKey(std::string_view peer, std::string_view pub, std::string_view sig);

  // Leaves one outbox line at the signal for its recipient. Ok means the signal holds it.
  libp2p::Task<Status> depositChatMail(libp2p::PeerId recipient, OutboxLine line);
  // The outbox's mail hook: deposits a line that is not mailed yet and reports the outcome
  // to the outbox and the log.
  libp2p::Task<void> mailLine(OutboxLine line, MailMarks& marks);

  // Files the held lines of a registration reply, in order; every record that fails a check
  // is dropped, the others are still filed. Returns the number filed.
  int collectChatMail(const std::vector<wire::ChatMail>& records);

  const BoxKey& boxKey() const { return box_; }
  const Keyring& keyring() const { return keyring_; }

 private:
  Deps& deps_;
  BoxKey box_;
  Keyring keyring_;
};

}  // namespace zv::heldmail
