/*
 * Connects held chat mail and contact codes to the rest of the program. Two link classes answer
 * what the areas ask about time, identity, grants and the signal, and a third class takes
 * undelivered outbox lines to held mail. Data flows outward through addRegistrationFields, which
 * fills each registration, and back through registerSinks, which hands the signal's reply to the
 * owning area. The links share the service's one Deps object by reference. The rows and sinks
 * given out hold plain pointers into the service, so they must not be called after it is
 * destroyed.
 */
#include "client/service/contacts_wiring.h"

// GCC 12 reports -Wmismatched-new-delete for coroutine frames: it pairs Asio's frame
// deallocation with an aligned_alloc it inlined from elsewhere. The frames are allocated and
// freed by Asio's own matching pair.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>

#include "client/access/machine_kind.h"
#include "client/chat/chat_wire.h"
#include "client/contacts/knock_wire.h"
#include "client/presence/signal_ask.h"
#include "core/runtime/blocking_pool.h"

namespace zv::service {
namespace {

// Used when the slot has no presence at all. A presence that has not found its signal reports
// kNoSignalYet instead, and askSignal gives both the same error kind.
constexpr std::string_view kNoSignal = "not connected to a signal";

// One registry exchange with the signal the presence found. Without one the error is
// kNotFound, as both areas expect; a refusal comes back as a reply.
libp2p::Task<Result<wire::RegistryResp>> askSignal(const PresenceSlot& slot,
                                                   wire::RegistryReq req) {
  // Kept as a local so that the callable lives in this coroutine's frame until the exchange ends,
  // even if the slot is detached meanwhile.
  presence::SignalAsk ask = slot.asker();
  if (!ask) co_return makeError(Errc::kNotFound, std::string(kNoSignal));
  auto asking = ask(std::move(req), kAskSignalLimit);
  auto resp = co_await std::move(asking);
  // Both kind and text must match. A connection that closed during an exchange is also kClosed,
  // but it has another text and passes through unchanged, so callers can tell a lost exchange from
  // a missing signal.
  if (!resp && resp.error().kind == Errc::kClosed && resp.error().text == presence::kNoSignalYet) {
    co_return makeError(Errc::kNotFound, std::string(presence::kNoSignalYet));
  }
  co_return resp;
}

// The grant belongs to the user, so the peer id is first resolved to its user id. The time is a
// parameter because a grant may run out, and it is compared in whole Unix seconds.
bool chatAllowed(const access::AuthManager& auth, const std::string& peer, WallTime now) {
  const auto g = auth.UserGrant(auth.UserIDForConn(peer), "chat");
  return chat::grantAllowsChat({g.mode, g.until}, unixSeconds(now));
}

// Returns a pointer into the host, not a copy, so it is valid only while the host lives. A host
// without a key gives null, which callers must handle.
const libp2p::PrivateKey* hostKey(const libp2p::HostPtr& host) {
  const libp2p::PrivateKey& key = host->identity();
  return key.empty() ? nullptr : &key;
}

}  // namespace

class ContactsService::HeldLink final : public heldmail::HeldMail::Deps {
 public:
  // Keeps a reference to the service's own Deps, so it must be given that member and not the
  // constructor's parameter.
  explicit HeldLink(ContactsService::Deps& d) : d_(d) {}

  WallTime now() const override { return d_.clock.now(); }
  const libp2p::PrivateKey* identityKey() const override { return hostKey(d_.host); }
  std::string machineName() const override { return d_.settings.currentServerName(); }
  libp2p::Task<Result<wire::RegistryResp>> askSignal(wire::RegistryReq req) override {
    return service::askSignal(d_.presence, std::move(req));
  }
  // What the chat handler checks of a sender. The own-account circle admits nobody while
  // this program has no account, so its on-the-spot pass is not asked here.
  std::string chatRefusal(const std::string& peer) override {
    // The order decides the answer: a peer that is not admitted hears that it is no contact, and
    // only an admitted one can hear that it lacks the chat grant. An empty string means the line
    // is accepted.
    if (!d_.auth.connAllowed(peer)) return std::string(chat::kNotAContactText);
    if (!chatAllowed(d_.auth, peer, d_.clock.now())) return std::string(chat::kNoChatGrantText);
    return "";
  }
  std::string userIdFor(const std::string& peer) const override {
    return d_.auth.UserIDForConn(peer);
  }
  bool firstTime(const std::string& from, const std::string& id) override {
    const std::string user = d_.auth.UserIDForConn(from);
    // Lines are keyed by user where one is known, else by peer id. If two machines of one user
    // deliver the same line id, both map to one conversation and the second is a duplicate.
    const std::string conversation = user.empty() ? from : user;
    // Both records must be free of the id. The chat state is consulted only when seenLines reports
    // the id as new.
    return d_.chat.seenLines().firstTime(conversation, id, d_.clock.now()) &&
           !d_.chat.state().HasReceived(conversation, id);
  }
  // The line is filed with the time it carries, converted from Unix seconds, and not with the time
  // of collection, so mail held for a day still shows when it was written. The via field marks it
  // as having come by the held route.
  void fileLine(const heldmail::HeldLine& line) override {
    d_.chat.state().ReceiveIncomingAt(chat::IncomingLine{.peer = line.conversation,
                                                         .from = line.name,
                                                         .text = line.text,
                                                         .status = line.status,
                                                         .id = line.id,
                                                         .via = std::string(heldmail::kHeldRoute),
                                                         .when = fromUnixSeconds(line.at)});
  }
  // Runs on the signal loop's own thread, which may block on the disk.
  void afterFiling(int) override {
    // There may be no history, in which case nothing is saved. A failed save is not reported to
    // held mail.
    if (chat::History* history = d_.chat.history()) (void)history->save();
  }
  void log(std::string_view line) override { d_.log(line); }

 private:
  ContactsService::Deps& d_;
};

class ContactsService::ContactsLink final : public contacts::Contacts::Deps {
 public:
  explicit ContactsLink(ContactsService::Deps& d) : d_(d) {}

  std::chrono::system_clock::time_point now() const override { return d_.clock.now(); }
  const libp2p::PrivateKey* identityKey() const override { return hostKey(d_.host); }
  std::string machineName() const override { return d_.settings.currentServerName(); }
  std::string osLabel() const override { return access::describeOS(); }
  std::string accountEmail() const override {
    // The callback is optional, and calling an empty std::function would throw.
    return d_.accountEmail ? d_.accountEmail() : std::string();
  }
  bool accessControl() const override { return d_.auth.enabled(); }
  bool mayChat(const std::string& peer) const override {
    return chatAllowed(d_.auth, peer, d_.clock.now());
  }
  // The requester tells the manager whether the owner or the remote peer caused the grant, so
  // byOwner must reflect who really acted.
  void allowChat(const std::string& peer, const std::string& label, bool byOwner) override {
    (void)d_.auth.EnsureCapability(d_.auth.UserIDForConn(peer), label, "chat",
                                   byOwner ? access::Requester::kOwner : access::Requester::kPeer);
  }
  libp2p::Task<Result<wire::RegistryResp>> askSignal(wire::RegistryReq req) override {
    return service::askSignal(d_.presence, std::move(req));
  }
  void learnAddrs(const libp2p::PeerId& peer, const std::vector<libp2p::Multiaddr>& addrs,
                  std::chrono::seconds ttl) override {
    // The addresses go into the host's peer store, where later dials can find them until the ttl
    // runs out.
    d_.host->peerStore().addAddrs(peer, addrs, ttl);
  }
  libp2p::Task<Result<libp2p::StreamPtr>> openKnockStream(
      libp2p::PeerId peer, libp2p::Clock::time_point deadline) override {
    // The empty direction states no preference of ours, and true permits a limited connection,
    // matching allowLimited in streamRows on the receiving side. Without it a knock could not
    // travel over a relay.
    auto opening = d_.dialer.zvDialToDir(std::move(peer), "",
                                         {std::string(contacts::kKnockProtocol)}, true, deadline);
    auto s = co_await std::move(opening);
    if (!s) co_return std::move(s).error();
    co_return std::move(s->stream);
  }
  // The web application reads the knocks with "/api/peers/knocks"; there is no push channel
  // to it yet.
  void requestUIRefresh() override {}
  // Nothing is sent from here: waking the presence makes it register again, and that registration
  // picks up the current cards through addRegistrationFields. Without a presence the call does
  // nothing, and the cards go out with the first registration.
  void publishCodes() override { d_.presence.wake(); }
  void log(std::string_view line) override { d_.log(line); }

 private:
  ContactsService::Deps& d_;
};

// The chat outbox's mail hook: a line a retry could not deliver is left at the signal; the
// outcome goes back to the outbox file off the network's threads.
class ContactsService::ChatMailHook final : public chat::MailHook {
 public:
  ChatMailHook(heldmail::HeldMail& held, BlockingPool& blocking)
      : held_(held), blocking_(blocking) {}

  // Runs in two stages: held mail records the outcome in a local Marks, then the blocking pool
  // copies that outcome to the outbox. This keeps the outbox's file work off the thread that runs
  // the coroutine.
  libp2p::Task<void> deposit(chat::Outbox& outbox, libp2p::PeerId, chat::Unsent row) override {
    Marks marks;
    heldmail::OutboxLine line{
        .peer = row.peer, .id = row.id, .at = row.at, .text = row.text, .mailed = row.mailed};
    auto mailing = held_.mailLine(std::move(line), marks);
    co_await std::move(mailing);
    // Neither mark set means there is no outcome to record, so the row stays as it was and no pool
    // job is spent.
    if (!marks.mailed && !marks.failed) co_return;
    // The references to outbox and marks hold because the coroutine waits for the job, which keeps
    // its frame and marks alive. Do not turn this into a detached job. If both marks were set,
    // mailed would win.
    std::function<bool()> apply = [&outbox, &marks, id = row.id] {
      if (marks.mailed) {
        outbox.markMailed(id);
      } else {
        outbox.noteMailFailed(id, *marks.failed);
      }
      return true;
    };
    (void)co_await offload(blocking_, std::move(apply));
  }

 private:
  // The ids are ignored because one Marks serves exactly one line. The failure is an optional so
  // that an empty error text still counts as a failure.
  struct Marks final : heldmail::MailMarks {
    void markMailed(const std::string&) override { mailed = true; }
    void noteMailFailed(const std::string&, const std::string& err) override { failed = err; }
    bool mailed = false;
    std::optional<std::string> failed;
  };

  heldmail::HeldMail& held_;
  BlockingPool& blocking_;
};

// The members are built in the order they are declared, and each uses earlier ones: the links
// refer to d_, the areas to their links, and the mail hook to held_. By then d has been moved
// from, which is why everything reads d_.
ContactsService::ContactsService(Deps d)
    : d_(std::move(d)),
      heldLink_(std::make_unique<HeldLink>(d_)),
      contactsLink_(std::make_unique<ContactsLink>(d_)),
      held_(std::make_unique<heldmail::HeldMail>(*heldLink_)),
      contacts_(std::make_unique<contacts::Contacts>(*contactsLink_)),
      mailHook_(std::make_unique<ChatMailHook>(*held_, d_.blocking)) {
  // Both areas load their files before the hook is installed, so an outbox pass cannot reach held
  // mail that has not started.
  held_->start(d_.paths.path(kBoxKeyFile), d_.paths.path(kKeyringFile));
  contacts_->start(d_.paths.path(kCardsFile), d_.paths.path(kKnockOutboxFile));
  d_.chat.setMailHook(mailHook_.get());
}

// The chat area outlives this service and keeps a plain pointer to the hook, so it is cleared
// before the members are destroyed. Otherwise the next outbox pass would call a dead object.
ContactsService::~ContactsService() { d_.chat.setMailHook(nullptr); }

heldmail::HeldMail& ContactsService::heldMail() { return *held_; }
contacts::Contacts& ContactsService::contacts() { return *contacts_; }

std::vector<p2p::StreamRow> ContactsService::streamRows() {
  return {p2p::StreamRow{.protocol = std::string(contacts::kKnockProtocol),
                         .rule = {.allowLimited = true},
                         .handler = [c = contacts_.get()](libp2p::StreamPtr s) {
                           return c->handleKnockStream(std::move(s));
                         }}};
}

void ContactsService::addRegistrationFields(presence::RegisterFacts& f) const {
  f.cards = contacts_->registrationCards();
  // The key and its signature are taken from one call, so a registration cannot pair a key with
  // the signature of another.
  const auto box = held_->registrationFields();
  f.boxPub = box.pub;
  f.boxSig = box.sig;
}

presence::RegisterSinks ContactsService::registerSinks() {
  presence::RegisterSinks s;
  // Each sink captures the area's pointer and not the service, and the areas are never replaced
  // after construction, so the pointers hold for the service's lifetime.
  s.replaceTakenCards = [c = contacts_.get()](const std::vector<std::string>& taken) {
    c->replaceTakenCards(taken);
  };
  s.fileMailedKnocks = [c = contacts_.get()](const std::vector<wire::KnockMail>& mail) {
    c->fileMailedKnocks(mail);
  };
  s.collectChatMail = [h = held_.get()](const std::vector<wire::ChatMail>& records) {
    h->collectChatMail(records);
  };
  return s;
}

void ContactsService::learnKey(const wire::RegistryListEntry& e) {
  // The key, its signature and the peer id are handed over together; nothing is judged here, so
  // accepting or dropping the key is up to held mail.
  held_->learnKey(e.peer, e.boxPub, e.boxSig);
}

}  // namespace zv::service
