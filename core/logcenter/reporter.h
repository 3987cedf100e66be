// The remote sink of the run log. Append() only queues (4096 entries; more are dropped and
// counted) and never waits; one uploader thread posts batches of up to 64 entries, at once
// when 64 have gathered and otherwise on each 200 ms tick, as a JSON array to
// "<base>/logcenter/logs". When that address answers 404 or 405 the batch goes out one entry
// per POST to "<base>/logcenter/log". Each request is bounded by 2 s. A failed batch is given
// up and counted; the first failure of a stretch and the recovery are logged once each.
// Close() sends everything still queued and stops the uploader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/base/logger.h"
#include "core/logcenter/entry.h"

namespace zv::logcenter {

class Reporter final : public Appender {
 public:
  struct Options {
    size_t batchSize = 64;
    std::chrono::milliseconds interval{200};
    std::chrono::milliseconds timeout{2000};
    size_t queueSize = 4096;
  };

  // None when the base address is blank (after trimming blanks and trailing slashes).
  static std::unique_ptr<Reporter> New(std::string_view base, std::string_view component,
                                       std::string_view peerId, Options opts);
  static std::unique_ptr<Reporter> New(std::string_view base, std::string_view component,
                                       std::string_view peerId) {
    return New(base, component, peerId, Options{});
  }
  ~Reporter() override;

  Status Append(const Entry& e) override {
    LogEntry(e);
    return {};
  }
  // Completes a blank component or peer id with the reporter's and queues the entry; an
  // entry with a blank session id is ignored. Never blocks.
  void LogEntry(const Entry& e);
  void Close();
  uint64_t DroppedEntries() const { return dropped_.load(); }
  void UpdateContext(std::string_view component, std::string_view peerId);

  const std::string& batchURL() const { return batchURL_; }
  const std::string& entryURL() const { return entryURL_; }

  // Where the failing and recovered lines go (the plain process log, not its tail).
  static void SetLogger(LogHook hook);

 private:
  Reporter(std::string base, std::string component, std::string peerId, Options opts);
  void run();
  Status sendBatch(const std::vector<Entry>& batch);
  Status sendOne(const Entry& e);
  void outcome(const Status& st);

  const Options opts_;
  const std::string batchURL_, entryURL_;

  mutable std::shared_mutex ctxMu_;
  std::string component_, peerId_;  // guarded by ctxMu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;  // guarded by mu_
  bool stop_ = false;        // guarded by mu_
  std::once_flag closeOnce_;
  std::atomic<uint64_t> dropped_{0};
  bool failing_ = false;  // only the uploader thread
  std::thread uploader_;
};

}  // namespace zv::logcenter
