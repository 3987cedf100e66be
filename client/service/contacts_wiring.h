// Held chat mail and contact codes with their neighbours, as the composition root gives them:
// the allowlist manager for chat grants, the listener host's identity and peer store, stream
// opening by direction, the settings for the machine's name, the chat area for filing held
// lines and marking the outbox, and the signal presence for one registry exchange at a time.
//
// The service owns both areas and the adapters between them and the rest of the program. It
// is built after the chat area and before the first chat outbox pass (it installs the outbox's
// mail hook), started at once (the sealing key and keyring, then the contact codes and the
// knock outbox) so that the first registration already carries their fields.
//
// Any thread may call any method.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/access/auth_manager.h"
#include "client/chat/chat_area.h"
#include "client/contacts/contacts.h"
#include "client/heldmail/held_mail.h"
#include "client/node/dial_to_dir.h"
#include "client/node/settings.h"
#include "client/presence/registry_exchange.h"
#include "client/service/chat_wiring.h"
#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/runtime/blocking_pool.h"
#include "core/statedir/state_paths.h"
#include "libp2p/host/host.h"
#include "p2p/base/handler_table.h"

namespace zv::service {

inline constexpr std::string_view kBoxKeyFile = "zarvane-boxkey.json";
inline constexpr std::string_view kKeyringFile = "zarvane-keyring.json";
inline constexpr std::string_view kCardsFile = "zarvane-cards.json";
inline constexpr std::string_view kKnockOutboxFile = "zarvane-outbox.json";

// How long one registry exchange of these areas may take.
inline constexpr std::chrono::seconds kAskSignalLimit{15};

class ContactsService {
 public:
  struct Deps {
    access::AuthManager& auth;
    const PresenceSlot& presence;
    node::Settings& settings;
    node::DialToDir& dialer;
    libp2p::HostPtr host;
    chat::ChatArea& chat;
    BlockingPool& blocking;  // where the chat outbox's file is marked
    const Clock& clock;
    StatePaths paths;
    LogHook log;
    // The signed-in account's e-mail address ("" when none); may be empty.
    std::function<std::string()> accountEmail;
  };
  explicit ContactsService(Deps d);
  ~ContactsService();
  ContactsService(const ContactsService&) = delete;
  ContactsService& operator=(const ContactsService&) = delete;

  heldmail::HeldMail& heldMail();
  contacts::Contacts& contacts();

  // The knock protocol's row of the stream-handler table: on relayed connections too, and
  // exempt from the grant check (strangers knock).
  std::vector<p2p::StreamRow> streamRows();
  // What every registration carries from these areas: "cards", "box_pub" and "box_sig".
  void addRegistrationFields(presence::RegisterFacts& f) const;
  // Where an accepted registration's contact codes taken, mailed knocks and held chat lines
  // go. The roster is left to the account area.
  presence::RegisterSinks registerSinks();
  // A registry entry of a "where" or "list" answer: its published sealing key is kept.
  void learnKey(const wire::RegistryListEntry& e);

 private:
  class HeldLink;
  class ContactsLink;
  class ChatMailHook;

  Deps d_;
  std::unique_ptr<HeldLink> heldLink_;
  std::unique_ptr<ContactsLink> contactsLink_;
  std::unique_ptr<heldmail::HeldMail> held_;
  std::unique_ptr<contacts::Contacts> contacts_;
  std::unique_ptr<ChatMailHook> mailHook_;
};

}  // namespace zv::service
