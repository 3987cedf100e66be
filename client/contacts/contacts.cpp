/*
 * Carries knocks, requests to be added, between machines. For an outgoing one, knockWith resolves
 * the code through the signal, opens a stream to that peer and reads the ack; runOutboxPass tries
 * queued requests again and mails a signed copy through the signal when a try fails. Incoming
 * knocks arrive by stream or by mail and meet in knocks_, from which acceptKnock and refuseKnock
 * take them. cards_ decides which codes count and is null without a state directory. start()
 * creates the outbox, so it must run before any outbox pass.
 */
#include "client/contacts/contacts.h"

// GCC 12 reports -Wmismatched-new-delete for some coroutine frames here: it pairs Asio's frame
// deallocation with an aligned_alloc it inlined from elsewhere. The frames are allocated and
// freed by Asio's own matching pair (the tests run this code under the allocator's checks).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "client/contacts/card_code.h"
#include "client/contacts/knock_mail.h"
#include "client/contacts/knock_wire.h"
#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/proclog/proclog.h"
#include "core/redact/redact.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"
#include "p2p/base/p2p.h"

namespace zv::contacts {
namespace {

using p2p::ShortPeer;

// Text made only of blanks counts as empty; whichever string is chosen is returned untrimmed.
std::string firstNonEmpty(std::string_view a, std::string_view b) {
  return std::string(text::trimSpace(a).empty() ? b : a);
}

std::string shownCode(std::string_view code) { return redact::Code("contact", code); }

}  // namespace

std::int64_t Contacts::nowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(deps_.now().time_since_epoch()).count();
}

// Empty while there is no identity key; fileMailedKnocks then files nothing, having no ID to
// verify the mail against.
std::string Contacts::selfId() const {
  const libp2p::PrivateKey* key = deps_.identityKey();
  if (key == nullptr || key->empty()) return "";
  return libp2p::PeerId::fromPublicKey(key->publicKey()).toBase58();
}

void Contacts::start(const Result<std::string>& cardsPath, const Result<std::string>& outboxPath) {
  // The stores keep this hook, which captures this, so the object must stay at its address while
  // they live.
  LogHook log = [this](std::string_view l) { deps_.log(l); };
  if (cardsPath) {
    cards_ = std::make_unique<CardStore>(*cardsPath, log);
    cards_->open(nowSeconds());
  } else {
    deps_.log("[card] no state directory, so contact codes cannot be kept: " +
              cardsPath.error().text);
  }
  if (outboxPath) {
    outbox_ = std::make_unique<KnockOutbox>(*outboxPath, log);
    outbox_->open();
  } else {
    deps_.log("[knock] no state directory, so unanswered requests will not survive a restart: " +
              outboxPath.error().text);
    // The outbox is created in either case, since runOutboxPass uses it without a null check;
    // cards_ is left null and tested before use.
    outbox_ = std::make_unique<KnockOutbox>("", log);
  }
}

std::vector<std::string> Contacts::registrationCards() const {
  return cards_ ? cards_->codes() : std::vector<std::string>{};
}

void Contacts::onRegisterReply(const wire::RegistryResp& resp) {
  if (!resp.ok) return;
  // Taken codes are replaced before the mail is read, so a mailed knock that used one of them no
  // longer passes has().
  if (!resp.cardsTaken.empty()) replaceTakenCards(resp.cardsTaken);
  if (!resp.mail.empty()) fileMailedKnocks(resp.mail);
}

void Contacts::replaceTakenCards(const std::vector<std::string>& taken) {
  if (!cards_ || taken.empty()) return;
  cards_->replaceTakenCards(taken, deps_.accountEmail(), nowSeconds());
}

// A rejected mail is skipped on its own, so the rest of the batch is still filed. The return value
// counts only the knocks newly recorded.
int Contacts::fileMailedKnocks(const std::vector<wire::KnockMail>& mail) {
  const std::string self = selfId();
  if (mail.empty() || self.empty()) return 0;
  const auto now = deps_.now();
  const std::int64_t nowSec = nowSeconds();
  int recorded = 0;
  for (const auto& m : mail) {
    if (!verifyKnockMail(self, nowSec, m)) {
      deps_.log(fmt::format(
          "[knock] discarded a mailed request that did not verify (claims to be from {})",
          text::goQuote(ShortPeer(m.from))));
      continue;
    }
    // A code retired since the mail was written no longer counts; such mail is dropped without a
    // log line.
    if (!cards_ || !cards_->has(m.code)) continue;
    auto from = libp2p::PeerId::parse(m.from);
    if (!from) continue;
    // Encoding the parsed ID again gives lookups the same form that handleKnockStream uses for its
    // peers.
    const std::string sender = from->toBase58();
    if (deps_.accessControl() && deps_.mayChat(sender)) continue;
    // The outbox leaves a copy after every failed try and the signal may hand copies out
    // more than once: a sender whose knock waits already is not recorded again.
    if (knocks_.pendingSince(sender)) continue;
    // The signature covers who, to whom, the code and the time; the name and OS label came
    // beside it and are shown as unverified.
    if (knocks_.record(now, {.peer = sender,
                             .name = m.name,
                             .os = m.os,
                             .code = normalizeCardCode(m.code),
                             .at = m.at,
                             .unverifiedName = !m.name.empty() || !m.os.empty()})) {
      ++recorded;
    }
  }
  if (recorded > 0) {
    deps_.log(
        fmt::format("[knock] {} request(s) had been left while this machine was away", recorded));
    deps_.requestUIRefresh();
  }
  return recorded;
}

wire::KnockAck Contacts::answerKnock(const std::string& peer, const wire::KnockReq& req) {
  wire::KnockAck ack;
  // Name and OS label are set up front, so even a refusal carries them.
  ack.name = deps_.machineName();
  ack.os = deps_.osLabel();
  // The code is checked before the peer's rights: even a peer that may already chat is refused
  // when it uses an unknown code.
  if (!cards_ || !cards_->has(req.code)) {
    ack.status = "refused";
    ack.err = std::string(kNoSuchCode);
    deps_.log(
        fmt::format("[knock] {} used a contact code this machine does not have", ShortPeer(peer)));
    return ack;
  }
  if (deps_.accessControl() && deps_.mayChat(peer)) {
    ack.status = "accepted";
    return ack;
  }
  ack.status = "pending";
  const std::string code = normalizeCardCode(req.code);
  // The sender hears "pending" either way; the interface is refreshed and the log written only
  // when record() returns true.
  if (knocks_.record(
          deps_.now(),
          {.peer = peer, .name = req.name, .os = req.os, .code = code, .at = nowSeconds()})) {
    deps_.requestUIRefresh();
    deps_.log(fmt::format("[knock] {} asked to be added ({}, calls itself {})", ShortPeer(peer),
                          shownCode(code), text::goQuote(req.name)));
  }
  return ack;
}

libp2p::Task<void> Contacts::handleKnockStream(libp2p::StreamPtr s) {
  auto conn = s->connection();
  if (!conn) {
    s->reset();
    co_return;
  }
  // The peer ID comes from the connection; the request itself carries only the code, a name and an
  // OS label.
  const std::string peer = conn->remotePeer().toBase58();
  // This one deadline covers both reading the request and writing the answer.
  s->setDeadline(libp2p::Clock::now() + kKnockStreamLimit);
  auto payload = co_await readFrame(*s);
  auto req = payload ? decodeKnockReq(*payload) : Result<wire::KnockReq>(payload.error());
  if (!req) {
    // An unreadable request gets no ack, only a closed stream.
    s->close();
    co_return;
  }
  const wire::KnockAck ack = answerKnock(peer, *req);
  std::string answer = json::Marshal(toJson(ack));
  auto writing = writeFrame(*s, std::move(answer));
  (void)co_await std::move(writing);
  s->close();
}

bool Contacts::acceptKnock(std::string_view peer) {
  auto knock = knocks_.take(peer);
  if (!knock) return false;
  if (deps_.accessControl()) {
    // The knocker may have given no name; its short peer ID then stands in.
    deps_.allowChat(knock->peer, firstNonEmpty(knock->name, ShortPeer(knock->peer)), true);
  }
  deps_.log(
      fmt::format("[knock] accepted {} ({})", ShortPeer(knock->peer), text::goQuote(knock->name)));
  deps_.requestUIRefresh();
  return true;
}

bool Contacts::refuseKnock(std::string_view peer) {
  auto knock = knocks_.take(peer);
  if (!knock) return false;
  knocks_.refuse(knock->peer, deps_.now());
  deps_.log(fmt::format("[knock] refused {}", ShortPeer(knock->peer)));
  deps_.requestUIRefresh();
  return true;
}

// Failures found here differ in kind: kNotFound for no signal or no machine at the code,
// kUnsupported for a signal that is too old, kInvalid for this machine's own code.
libp2p::Task<Result<Resolved>> Contacts::resolveCardCode(std::string code) {
  wire::RegistryReq req;
  req.cmd = "resolve";
  req.kind = "card";
  req.token = normalizeCardCode(code);
  auto asking = deps_.askSignal(std::move(req));
  auto resp = co_await std::move(asking);
  if (!resp) {
    // Here kNotFound means there was no signal to ask. An unknown code arrives differently, as a
    // reply whose ok is false.
    if (resp.error().kind == Errc::kNotFound) {
      co_return makeError(Errc::kNotFound, std::string(kNoSignalYet));
    }
    co_return std::move(resp).error();
  }
  if (!resp->ok) {
    if (resp->err.find("kind=share") != std::string::npos) {
      co_return makeError(Errc::kUnsupported, std::string(kSignalTooOld));
    }
    co_return makeError(Errc::kNotFound, text::trimSpace(resp->err).empty()
                                             ? std::string(kNoMachineAtCode)
                                             : resp->err);
  }
  auto peer = libp2p::PeerId::parse(resp->peer);
  if (!peer) co_return std::move(peer).error();
  if (peer->toBase58() == selfId()) co_return makeError(Errc::kInvalid, std::string(kOwnCode));
  std::vector<libp2p::Multiaddr> addrs;
  for (const auto& a : resp->addrs) {
    if (auto m = libp2p::Multiaddr::parse(a)) addrs.push_back(std::move(*m));
  }
  // Handed over before returning, so knockWith opens its stream with the addresses already passed
  // on.
  if (!addrs.empty()) deps_.learnAddrs(*peer, addrs, kResolvedAddrsTTL);
  co_return Resolved{*peer, std::string(text::trimSpace(resp->hostname))};
}

libp2p::Task<KnockOutcome> Contacts::knockAt(libp2p::PeerId peer, std::string code, bool byOwner) {
  KnockOutcome out;
  // Set before anything can fail, so callers can tell an undelivered knock from a code that did
  // not resolve.
  out.peer = peer.toBase58();
  const auto deadline = libp2p::Clock::now() + kKnockLimit;
  auto opening = deps_.openKnockStream(peer, deadline);
  auto opened = co_await std::move(opening);
  if (!opened) {
    out.err = std::move(opened).error();
    co_return out;
  }
  libp2p::StreamPtr s = *opened;
  // The stream gets the earlier of the overall deadline and its own limit, so time spent on
  // opening it counts too.
  s->setDeadline(std::min(deadline, libp2p::Clock::now() + kKnockStreamLimit));
  wire::KnockReq req{normalizeCardCode(code), deps_.machineName(), deps_.osLabel()};
  std::string request = json::Marshal(toJson(req));
  auto writing = writeFrame(*s, std::move(request));
  if (auto st = co_await std::move(writing); !st) {
    s->reset();
    out.err = std::move(st);
    co_return out;
  }
  auto payload = co_await readFrame(*s);
  auto ack = payload ? decodeKnockAck(*payload) : Result<wire::KnockAck>(payload.error());
  s->close();
  if (!ack) {
    out.err = std::move(ack).error();
    co_return out;
  }
  out.status = ack->status;
  out.name = std::string(text::trimSpace(ack->name));
  if (deps_.accessControl()) {
    deps_.allowChat(out.peer, firstNonEmpty(out.name, ShortPeer(out.peer)), byOwner);
  }
  if (out.refused()) {
    // A refusal sets both the status and an error, which is why callers test refused() before they
    // look at err.
    out.err = makeError(Errc::kDenied, firstNonEmpty(ack->err, "refused"));
    co_return out;
  }
  deps_.log(fmt::format("[knock] asked {} to be added: {}", ShortPeer(out.peer), out.status));
  co_return out;
}

libp2p::Task<KnockOutcome> Contacts::knockWith(std::string code) {
  auto resolving = resolveCardCode(code);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    KnockOutcome out;
    // out.peer stays empty, which knockAnswer takes as nothing to queue.
    out.err = std::move(resolved).error();
    co_return out;
  }
  const std::string peer = resolved->peer.toBase58();
  if (deps_.accessControl()) {
    deps_.allowChat(peer, firstNonEmpty(resolved->claimedName, ShortPeer(peer)), true);
  }
  auto knocking = knockAt(resolved->peer, code, true);
  KnockOutcome out = co_await std::move(knocking);
  // A machine that was not reached sent no name, so the one the signal gave is used.
  if (out.name.empty()) out.name = resolved->claimedName;
  co_return out;
}

// Leaves a signed knock at the signal for a target that could not be asked directly. Success means
// that the signal took it, not that the target has seen it.
libp2p::Task<Status> Contacts::mailKnock(libp2p::PeerId peer, std::string code) {
  const libp2p::PrivateKey* key = deps_.identityKey();
  if (key == nullptr || key->empty())
    co_return makeError(Errc::kNotFound, std::string(kNoIdentityKey));
  auto mail = signKnockMail(*key, selfId(), peer.toBase58(), normalizeCardCode(code), nowSeconds(),
                            deps_.machineName(), deps_.osLabel());
  if (!mail) co_return makeError(std::string(kCouldNotSign));
  wire::RegistryReq req;
  req.cmd = "mail";
  req.mail = std::move(*mail);
  auto asking = deps_.askSignal(std::move(req));
  auto resp = co_await std::move(asking);
  if (!resp) {
    if (resp.error().kind == Errc::kNotFound) {
      co_return makeError(Errc::kNotFound, std::string(kNoSignal));
    }
    co_return std::move(resp).error();
  }
  if (!resp->ok) co_return makeError(Errc::kDenied, firstNonEmpty(resp->err, kSignalWouldNotTake));
  co_return Status{};
}

// Handles the due requests one after another, so a slow peer delays those behind it. done() is
// called only for an ID that does not parse, a refusal or an acceptance; the other outcomes go
// back through add().
libp2p::Task<void> Contacts::runOutboxPass() {
  for (const auto& req : outbox_->due(deps_.now())) {
    auto peer = libp2p::PeerId::parse(req.peer);
    if (!peer) {
      outbox_->done(req.peer);
      continue;
    }
    auto knocking = knockAt(*peer, req.code, false);
    KnockOutcome out = co_await std::move(knocking);
    if (out.refused()) {
      // The target said no: asking again, or leaving the request at the signal, would not
      // change that.
      outbox_->done(req.peer);
      deps_.log(fmt::format("[knock] {} refused the request: {}", ShortPeer(req.peer),
                            out.err ? std::string("refused") : out.err.error().text));
      deps_.requestUIRefresh();
      continue;
    }
    // The try failed without a refusal. The request goes back to the outbox before the mailing
    // starts, so a mailing that fails does not lose it.
    if (!out.err) {
      outbox_->add(req.peer, out.name, req.code, proclog::Trunc(out.err.error().text),
                   nowSeconds());
      auto mailing = mailKnock(*peer, req.code);
      if (auto st = co_await std::move(mailing); !st) {
        deps_.log(fmt::format("[knock] could not leave a request for {} at the signal: {}",
                              ShortPeer(req.peer), st.error().text));
      }
      continue;
    }
    if (out.status == "accepted") {
      deps_.log(fmt::format("[knock] {} accepted the request", ShortPeer(req.peer)));
      outbox_->done(req.peer);
      deps_.requestUIRefresh();
      continue;
    }
    // The target has the knock but has not accepted it yet, so no copy is mailed and the request
    // is added again without an error text.
    outbox_->add(req.peer, out.name, req.code, "", nowSeconds());
  }
}

}  // namespace zv::contacts
