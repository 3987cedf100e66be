// The channel engine as the listener's areas reach it: runListener starts the engine after
// the application object and attaches it here; before it goes it is detached, which waits for
// the calls still using it. Until then, and when the engine stays off, every call does
// nothing: streams open on the listener host, and the aim and relay legs go nowhere.
//
// Any thread may call any method; detach() blocks and must not run on the pool's threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/node/dial_to_dir.h"
#include "core/base/context.h"
#include "core/wire/signal_records.h"

namespace zv::channels {
class zarvaneChannels;
}

namespace zv::service {

class EngineSlot {
 public:
  // `parent` bounds the streams the engine opens for the areas; a null engine detaches.
  void attach(channels::zarvaneChannels* engine, const ContextPtr& parent);
  // Ends the engine's open streams in progress and waits until no call uses it any more.
  void detach();

  // Aims the engine at the peer of the conversation the user looks at ("" for none). A peer
  // text that is not a peer id changes nothing, and nothing changes while a window holds a
  // channel socket (the socket aims the engine then).
  void focus(std::string_view peer);
  // Whether a window holds a channel socket now (empty: never).
  void setSocketsAim(std::function<bool()> aiming);
  // zvDialToDir's channel road (see node::ChannelRoad).
  libp2p::Task<std::optional<node::DialedStream>> streamTo(libp2p::PeerId peer,
                                                           std::string direction,
                                                           std::vector<std::string> protocols);
  // Runs `fn` with the engine, held in use until it returns; with null when none is attached.
  void use(const std::function<void(channels::zarvaneChannels*)>& fn);
  // The relay round trips and leg speeds a signal answer reports about listeners.
  void learnRelayLegs(const std::vector<wire::RegistryListEntry>& entries);

 private:
  // The engine, counted as in use until release(); null when none is attached.
  channels::zarvaneChannels* acquire(ContextPtr* ctx = nullptr);
  void release();

  std::mutex mu_;
  std::condition_variable idle_;
  channels::zarvaneChannels* engine_ = nullptr;  // guarded by mu_
  ContextPtr ctx_;                               // guarded by mu_
  int users_ = 0;                                // guarded by mu_
  std::function<bool()> socketsAim_;             // guarded by mu_
};

}  // namespace zv::service
