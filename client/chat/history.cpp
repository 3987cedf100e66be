/*
 * Carries the conversation and read marks between memory and one JSON file. A change reaches
 * schedule() through the hook that start() installs, waits out the debounce and ends in save(),
 * which takes a snapshot, assembles the bytes from cached lines and replaces the file. Version
 * numbers decide whether a write is needed at all, and a failed write leads to failed(), which
 * queues another save(). saveMu_ may be held while mu_ is taken, so mu_ must be released before
 * save() is called.
 */
#include "client/chat/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "client/chat/history_file.h"
#include "core/configfile/configfile.h"
#include "core/text/gofmt.h"

namespace zv::chat {

History::History(Options opts)
    : path_(std::move(opts.path)),
      state_(opts.state),
      unread_(opts.unread),
      background_(opts.background),
      clock_(opts.clock),
      log_(std::move(opts.log)) {}

History::~History() { state_.OnChange({}); }

void History::start() {
  load();
  if (auto st = probeWritable(path_); !st) {
    log_.linef(
        "[chat] this conversation CANNOT be saved to {} ({}) - the timeline will be empty again "
        "after a restart. Run this program with the same privileges as whatever created that "
        "directory, or set HALVIK_STATE_DIR to one it can write.",
        path_, st.error().text);
  }
  // Installed after load(), so that restoring the saved lines does not ask through this hook for a
  // save of what was just read.
  state_.OnChange([this] { schedule(); });
}

void History::load() {
  auto bytes = configfile::Read(path_, kMaxFileBytes);
  if (bytes && !bytes->empty()) {
    if (auto file = decodeHistory(*bytes); file) {
      const std::size_t count = file->messages.size();
      state_.Restore(std::move(file->messages));
      for (const auto& [peer, ms] : file->reads) unread_.restore(peer, fromUnixMillis(ms));
      log_.linef("[chat] restored {} message(s) from the saved conversation", count);
    } else {
      log_.linef("[chat] the saved conversation could not be read ({}); starting empty",
                 file.error().text);
      auto copy = configfile::KeepDamagedCopy(path_, *bytes, unixSeconds(clock_.now()));
      if (copy) {
        log_.linef("[chat] the unreadable conversation file was kept as {}", *copy);
      } else {
        log_.linef("[chat] the unreadable conversation file could not be kept aside: {}",
                   copy.error().text);
      }
    }
  }
  std::lock_guard saving(saveMu_);
  // Taken after the restore, whose own changes must not count, so flushChanges() writes nothing
  // when nothing has happened since.
  loaded_ = Versions{state_.version(), unread_.version()};
}

void History::schedule() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  background_.after(kDebounce, "chat history save", [this] {
    {
      std::lock_guard lock(mu_);
      // Cleared before the save, so a change that comes while the file is being written gets a
      // save of its own.
      pending_ = false;
    }
    (void)save();
  });
}

Status History::save(configfile::Durability durability) {
  const bool flush = durability == configfile::Durability::kFlush;
  // Read before waiting for the lock: if the save ahead took its snapshot after this point, it
  // covers these versions and the call returns without writing.
  const Versions want{state_.version(), unread_.version()};
  std::lock_guard saving(saveMu_);
  if (everSaved_ && (flush ? flushed_ : written_).covers(want)) return {};
  const std::uint64_t save = ++saves_;
  std::vector<const std::string*> lines;
  lines.reserve(encoded_.size() + 1);
  Versions now;
  now.lines = state_.VisitLines([&](const MessageEntry& m, std::uint64_t rev) {
    auto [it, added] = encoded_.try_emplace(rev);
    if (added) it->second.text = encodeHistoryLine(m);
    it->second.save = save;
    lines.push_back(&it->second.text);  // the map's elements stay where they are
  });
  const auto reads = unread_.snapshotMillis(&now.reads);
  assembleHistory(bytes_, lines, reads);
  // Lines gone from the conversation (trimmed, or changed since) leave the cache.
  if (encoded_.size() > lines.size()) {
    std::erase_if(encoded_, [save](const auto& e) { return e.second.save != save; });
  }
  auto st = configfile::Write(
      path_, bytes_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      durability);
  if (!st) {
    failed(st.error());
    return st;
  }
  everSaved_ = true;
  // The versions of the snapshot, not those wanted at entry: changes that came between the two are
  // in the file as well.
  written_ = now;
  if (flush) flushed_ = now;
  retryIn_ = kFirstRetry;
  if (failing_) {
    failing_ = false;
    log_.linef("[chat] the conversation is saved to {} again", path_);
  }
  return {};
}

Status History::flushChanges() {
  const Versions want{state_.version(), unread_.version()};
  {
    std::lock_guard saving(saveMu_);
    // Until the first save there is nothing flushed to compare with, so the loaded versions stand
    // in. The block ends before save(), which locks saveMu_ itself.
    if ((everSaved_ ? flushed_ : loaded_).covers(want)) return {};
  }
  return save(configfile::Durability::kFlush);
}

void History::failed(const Error& err) {
  failing_ = true;
  const auto wait = retryIn_;
  // The wait doubles from 5 s to 10, 20, 40, 80 and 160 s, then stays at 300 s, as 320 is over the
  // limit.
  retryIn_ = std::min(retryIn_ * 2, kLastRetry);
  {
    std::lock_guard lock(mu_);
    if (retryPending_) return;  // the waiting retry will write this change too
    retryPending_ = true;
  }
  log_.linef("[chat] could not save the conversation ({}); trying again in {}", err.text,
             text::goDuration(wait));
  background_.after(wait, "chat history retry", [this] {
    {
      std::lock_guard lock(mu_);
      retryPending_ = false;
    }
    (void)save();
  });
}

Status History::probeWritable(const std::string& path) {
  const std::string probe = path + ".probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno, "open " + probe);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace zv::chat
