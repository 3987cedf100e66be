/*
 * Leaves chat lines for absent machines at the signal, and files those that waited there for this
 * one. On the way out, mailLine() calls depositChatMail(), which signs a body with the identity
 * key, seals it to the recipient's published key and sends the box. On the way in,
 * collectChatMail() passes each record to openHeldRecord(), which undoes these steps in reverse,
 * then files what the checks let through. Both directions must build the signed text with
 * mailBinding(), or the signatures do not match.
 */
#include "client/heldmail/held_mail.h"

#include <fmt/format.h>

#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/proclog/proclog.h"
#include "core/text/base64.h"
#include "core/text/space.h"
#include "p2p/base/p2p.h"

namespace zv::heldmail {
namespace {

using p2p::ShortPeer;

// The view owns nothing, so the string must outlive its use; a temporary is fine only within the
// same full expression.
libp2p::BytesView asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Rounds down, also before 1970: 1.7 s gives 1 and -0.5 s gives -1.
std::int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Sender and body are set only after every check has passed, so a set body means a verified
// signature. The record's outer "from" is unproven and serves only for log lines.
Opened openHeldRecord(const BoxKeyPair* key, std::string_view self, const wire::ChatMail& record) {
  Opened out;
  auto plain = key ? openSealed(*key, record.box)
                   : Result<std::string>(makeError(Errc::kNotFound, std::string(kNoSealingKey)));
  if (!plain) {
    out.drop = fmt::format("[chat] a held message from {} could not be opened: {}",
                           ShortPeer(record.from), plain.error().text);
    return out;
  }
  MailBody body;
  if (!json::unmarshal(*plain, body)) {
    out.drop = fmt::format("[chat] a held message from {} was not readable inside the seal",
                           ShortPeer(record.from));
    return out;
  }
  // The seal shows only that the box was made for this machine's key; this compares the recipient
  // named inside it.
  if (body.to != self) {
    out.drop =
        fmt::format("[chat] a held message was addressed to {}, not to this machine; dropped",
                    ShortPeer(body.to));
    return out;
  }
  auto sender = libp2p::PeerId::parse(text::trimSpace(body.from));
  // Here, and for a signature that is not base64, both drop and body stay unset, so
  // collectChatMail() skips the record without a log line.
  if (!sender) return out;
  // Only ids that embed the key itself, as Ed25519 ids do, can be checked offline; an id that is a
  // hash of the key gives nothing to verify with.
  auto senderKey = sender->inlinedPublicKey();
  if (!senderKey) {
    out.drop = fmt::format(
        "[chat] a held message claims to be from {}, whose id carries no key; "
        "dropped",
        ShortPeer(body.from));
    return out;
  }
  auto sig = text::fromBase64(body.sig);
  if (!sig) return out;
  // The sender made this text while sig was still empty, and here it is filled, so mailBinding()
  // must not depend on that field.
  const std::string binding = mailBinding(body);
  if (!senderKey->verify(asBytes(binding), asBytes(*sig))) {
    out.drop = fmt::format(
        "[chat] a held message claiming to be from {} is not signed by it; "
        "dropped",
        ShortPeer(body.from));
    return out;
  }
  out.sender = std::move(*sender);
  out.body = std::move(body);
  return out;
}

void HeldMail::start(const Result<std::string>& boxKeyPath,
                     const Result<std::string>& keyringPath) {
  box_.start(boxKeyPath, deps_.identityKey(), [this](std::string_view l) { deps_.log(l); });
  keyring_.load(keyringPath ? *keyringPath : std::string(),
                [this](std::string_view l) { deps_.log(l); });
}

void HeldMail::learnKey(std::string_view peer, std::string_view pub, std::string_view sig) {
  keyring_.learn(peer, pub, sig, unixSeconds(deps_.now()));
}

// The parameters are taken by value because the coroutine outlives the call expression. All local
// steps that can fail come first, so nothing is sent without a finished box.
libp2p::Task<Status> HeldMail::depositChatMail(libp2p::PeerId recipient, OutboxLine line) {
  const std::string to = recipient.toBase58();
  auto published = keyring_.get(to, unixSeconds(deps_.now()));
  if (!published) co_return makeError(Errc::kNotFound, std::string(kNoRecipientKey));
  const libp2p::PrivateKey* identity = deps_.identityKey();
  if (identity == nullptr || identity->empty()) {
    co_return makeError(Errc::kNotFound, std::string(kNoIdentityKey));
  }
  MailBody body{.from = libp2p::PeerId::fromPublicKey(identity->publicKey()).toBase58(),
                .to = to,
                .id = line.id,
                .at = line.at,
                .text = line.text,
                .name = deps_.machineName()};
  auto sig = identity->sign(asBytes(mailBinding(body)));
  if (!sig) co_return std::move(sig).error();
  body.sig =
      text::toBase64(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  auto box = sealTo(recipient, published->pub, published->sig, json::Marshal(toJson(body)));
  if (!box) co_return std::move(box).error();

  wire::RegistryReq req;
  req.cmd = "chatmail";
  // Ids and time are repeated outside the seal, in the clear; the text and the machine name travel
  // only inside the box.
  req.chatMail =
      wire::ChatMail{.from = body.from, .to = to, .id = body.id, .at = body.at, .box = *box};
  auto asking = deps_.askSignal(std::move(req));
  auto resp = co_await std::move(asking);
  if (!resp) co_return std::move(resp).error();
  // An answer that refuses is told apart from a failed request: it becomes kDenied with the
  // signal's own words, or a fixed text when it gave none.
  if (!resp->ok) {
    co_return makeError(Errc::kDenied,
                        resp->err.empty() ? std::string(kSignalWouldNotHold) : resp->err);
  }
  co_return Status{};
}

// The caller must keep marks alive until the task ends, as it is used after the await. A line not
// yet mailed ends in exactly one of noteMailFailed and markMailed.
libp2p::Task<void> HeldMail::mailLine(OutboxLine line, MailMarks& marks) {
  if (line.mailed) co_return;
  Status st;
  if (auto recipient = libp2p::PeerId::parse(line.peer)) {
    // The line is copied, not moved, because its peer and id are needed afterwards for the log and
    // the marks.
    auto depositing = depositChatMail(std::move(*recipient), line);
    st = co_await std::move(depositing);
  } else {
    st = std::move(recipient).error();
  }
  if (!st) {
    deps_.log(fmt::format("[chat] could not leave a message for {} at the signal: {}",
                          ShortPeer(line.peer), st.error().text));
    marks.noteMailFailed(line.id, proclog::Trunc(st.error().text));
    co_return;
  }
  marks.markMailed(line.id);
  deps_.log(
      fmt::format("[chat] left a message for {} at the signal; it will be delivered when "
                  "that machine comes back",
                  ShortPeer(line.peer)));
}

int HeldMail::collectChatMail(const std::vector<wire::ChatMail>& records) {
  if (records.empty()) return 0;
  const libp2p::PrivateKey* identity = deps_.identityKey();
  const std::string self =
      identity ? libp2p::PeerId::fromPublicKey(identity->publicKey()).toBase58() : std::string();
  // One copy of the key serves the whole batch. Without a key each record is still passed on, so
  // each gets its own log line.
  const std::optional<BoxKeyPair> key = box_.pair();
  int filed = 0;
  for (const auto& record : records) {
    Opened opened = openHeldRecord(key ? &*key : nullptr, self, record);
    if (!opened.body) {
      if (!opened.drop.empty()) deps_.log(opened.drop);
      continue;
    }
    const MailBody& body = *opened.body;
    const std::string sender = opened.sender.toBase58();
    // Uses the sender proven by the signature. It comes before firstTime(), so a refused message
    // is not presented there.
    if (auto refusal = deps_.chatRefusal(sender); !refusal.empty()) {
      deps_.log(fmt::format("[chat] a held message from {} was not filed: {}", ShortPeer(sender),
                            refusal));
      continue;
    }
    // Sender and id are passed together; a record already seen is skipped without a log line.
    if (!deps_.firstTime(body.from, body.id)) continue;
    HeldLine line;
    line.conversation = deps_.userIdFor(sender);
    if (text::trimSpace(line.conversation).empty()) line.conversation = body.from;
    line.from = body.from;
    // A name of blanks only trims to nothing, and the sender's id then takes its place in the
    // status too.
    line.name = std::string(text::trimSpace(body.name));
    if (line.name.empty()) line.name = body.from;
    line.status = "incoming from " + line.name;
    line.text = body.text;
    line.id = body.id;
    line.at = body.at;
    deps_.fileLine(line);
    deps_.log(fmt::format("[chat] <- {} id={} (held at the signal): {}", ShortPeer(sender), body.id,
                          proclog::Trunc(body.text)));
    ++filed;
  }
  // Runs once per batch, and not when nothing was filed: three records, of which one does not open
  // and one is a repeat, give afterFiling(1).
  if (filed > 0) {
    deps_.afterFiling(filed);
    deps_.log(
        fmt::format("[chat] {} message(s) were waiting at the signal and have been filed", filed));
  }
  return filed;
}

}  // namespace zv::heldmail
