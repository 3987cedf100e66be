// The updater's relay-download hook: one function that fetches a release file from the
// relays this machine knows, checks it against the expected SHA-256 and returns the path of
// the verified file in the given folder. It is empty until an application installs one, and
// the last installation wins: the listener installs its own first (the relays it holds
// reservations on), then the dialer side, when it is built, replaces it (its known relays).
// The updater reads it when an update runs.
// Any thread: installing and reading are guarded by one lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/context.h"
#include "core/base/result.h"
#include "libp2p/net/stream.h"

namespace zv::update {

// (context, release file name, expected SHA-256 in hexadecimal, folder) -> verified file.
using RelayDownloader = std::function<libp2p::Task<Result<std::string>>(
    ContextPtr ctx, std::string name, std::string sha256, std::string folder)>;

class RelayDownloadHook {
 public:
  void install(RelayDownloader downloader);
  // The installed downloader, or null. Hold it while the download runs.
  std::shared_ptr<const RelayDownloader> current() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const RelayDownloader> downloader_;  // guarded by mu_
};

}  // namespace zv::update
