/*
 * Swaps and hands out a shared pointer under the lock, so a running download keeps its function
 * while another is installed.
 */
#include "client/update/relay_hook.h"

namespace zv::update {

void RelayDownloadHook::install(RelayDownloader downloader) {
  auto next = std::make_shared<const RelayDownloader>(std::move(downloader));
  std::lock_guard lock(mu_);
  downloader_ = std::move(next);
}

std::shared_ptr<const RelayDownloader> RelayDownloadHook::current() const {
  std::lock_guard lock(mu_);
  return downloader_;
}

}  // namespace zv::update
