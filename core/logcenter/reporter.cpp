/*
 * Takes entries from calling threads into a bounded queue and lets one background thread post them
 * over HTTP in batches. LogEntry fills in defaults and queues; run() moves entries into a batch of
 * its own, sendBatch posts it, and outcome() turns the result into log lines. One mutex guards the
 * queue and the stop flag, another the component and peer id, and neither is held during a
 * request. Close() sets the flag, lets the thread drain the queue and joins it.
 */
#include "core/logcenter/reporter.h"

#include <fmt/format.h>

#include "core/http/client.h"
#include "core/json/gojson.h"
#include "core/logcenter/events.h"
#include "core/text/space.h"

namespace zv::logcenter {

namespace {

std::mutex gLogMu;
LogHook gLog;  // guarded by gLogMu

// The hook is copied under the lock and called after it is released, so a hook that itself calls
// SetLogger does not deadlock.
void logLine(const std::string& line) {
  LogHook hook;
  {
    std::lock_guard lk(gLogMu);
    hook = gLog;
  }
  if (hook) hook(line);
}

}  // namespace

void Reporter::SetLogger(LogHook hook) {
  // An empty hook is ignored, so a logger once set can be replaced but not removed.
  if (!hook) return;
  std::lock_guard lk(gLogMu);
  gLog = std::move(hook);
}

std::unique_ptr<Reporter> Reporter::New(std::string_view base, std::string_view component,
                                        std::string_view peerId, Options opts) {
  // Blanks go first, then slashes, so the paths added later do not start with a double slash. A
  // base of " // " ends up empty and gives null.
  base = text::trimAsciiSpace(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return nullptr;
  return std::unique_ptr<Reporter>(new Reporter(std::string(base),
                                                std::string(text::trimAsciiSpace(component)),
                                                std::string(text::trimAsciiSpace(peerId)), opts));
}

Reporter::Reporter(std::string base, std::string component, std::string peerId, Options opts)
    : opts_(opts),
      batchURL_(base + "/logcenter/logs"),
      entryURL_(base + "/logcenter/log"),
      component_(std::move(component)),
      peerId_(std::move(peerId)) {
  // Started in the body, when every member that run() uses has been initialised.
  uploader_ = std::thread([this] { run(); });
}

Reporter::~Reporter() { Close(); }

void Reporter::LogEntry(const Entry& in) {
  if (text::trimAsciiSpace(in.sessionId).empty()) return;
  Entry e = in;
  // Stamped when queued, so time spent waiting for an upload does not shift the entry.
  if (e.time.empty()) e.time = nowText();
  {
    std::shared_lock lk(ctxMu_);
    if (text::trimAsciiSpace(e.component).empty()) e.component = component_;
    if (text::trimAsciiSpace(e.peerId).empty()) e.peerId = peerId_;
  }
  {
    std::lock_guard lk(mu_);
    // When the queue is full the new entry is the one lost, not the oldest. Testing stop_ under
    // the same lock means nothing can slip in behind the final drain.
    if (queue_.size() >= opts_.queueSize || stop_) {
      dropped_.fetch_add(1);
      return;
    }
    queue_.push_back(std::move(e));
  }
  cv_.notify_one();
}

void Reporter::UpdateContext(std::string_view component, std::string_view peerId) {
  std::unique_lock lk(ctxMu_);
  component_ = text::trimAsciiSpace(component);
  peerId_ = text::trimAsciiSpace(peerId);
}

void Reporter::Close() {
  // A second caller waits here until the first has finished, so each return from Close means the
  // uploader has ended.
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (uploader_.joinable()) uploader_.join();
  });
}

void Reporter::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<Entry> batch;
  // Needs lk held on entry and holds it again on return. It is released for the request, so
  // callers can go on queueing during a slow upload.
  auto send = [&](std::unique_lock<std::mutex>& lk) {
    std::vector<Entry> out;
    out.swap(batch);
    lk.unlock();
    outcome(sendBatch(out));
    lk.lock();
  };
  auto nextTick = Clock::now() + opts_.interval;
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (batch.size() >= opts_.batchSize) send(lk);
      continue;
    }
    if (Clock::now() >= nextTick) {
      // Like a ticker, a tick missed while sending is not made up.
      while (nextTick <= Clock::now()) nextTick += opts_.interval;
      if (!batch.empty()) send(lk);
      continue;
    }
    cv_.wait_until(lk, nextTick);
  }
  // The lock is held from seeing stop_ to the end of this loop. What remains joins the batch
  // already gathered and goes out as one request, whatever batchSize says.
  while (!queue_.empty()) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (!batch.empty()) send(lk);
}

Status Reporter::sendBatch(const std::vector<Entry>& batch) {
  std::string body;
  try {
    body = "[";
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i) body += ',';
      body += marshalEntry(batch[i]);
    }
    body += "]";
  } catch (const std::exception& ex) {
    // A batch that cannot be encoded is lost; count it so the loss shows in the figures.
    dropped_.fetch_add(batch.size());
    return makeError(Errc::kInvalid, std::string("encode batch: ") + ex.what());
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = batchURL_;
  req.body = std::move(body);
  req.contentType = "application/json";
  req.timeout = opts_.timeout;
  req.maxBody = 0;
  auto resp = http::fetch(req);
  if (!resp) {
    dropped_.fetch_add(batch.size());
    return std::move(resp).error();
  }
  if (resp->status >= 200 && resp->status <= 299) return {};
  if (resp->status == 404 || resp->status == 405) {
    // The status starts as success and keeps the first failure only; the remaining entries are
    // still tried.
    Status first;
    for (const auto& e : batch) {
      auto st = sendOne(e);
      if (!st) {
        dropped_.fetch_add(1);
        if (first) first = st;
      }
    }
    return first;
  }
  dropped_.fetch_add(batch.size());
  return makeError(Errc::kFailed, fmt::format("log center returned status {}", resp->status));
}

// Leaves dropped_ alone; sendBatch counts the entry when this fails.
Status Reporter::sendOne(const Entry& e) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = entryURL_;
  try {
    req.body = marshalEntry(e);
  } catch (const std::exception& ex) {
    return makeError(Errc::kInvalid, std::string("encode entry: ") + ex.what());
  }
  req.contentType = "application/json";
  req.timeout = opts_.timeout;
  req.maxBody = 0;
  auto resp = http::fetch(req);
  if (!resp) return std::move(resp).error();
  if (resp->status >= 200 && resp->status <= 299) return {};
  return makeError(Errc::kFailed, fmt::format("log center returned status {}", resp->status));
}

// Logs changes of state only: the results ok, fail, fail, ok give two lines, one at the first
// failure and one at the last ok.
void Reporter::outcome(const Status& st) {
  if (!st && !failing_) {
    failing_ = true;
    logLine(fmt::format(
        "[logcenter] uploads to {} are failing; entries will be dropped until it recovers: {}",
        batchURL_, st.error().text));
  } else if (st && failing_) {
    failing_ = false;
    logLine(fmt::format("[logcenter] uploads to {} are getting through again", batchURL_));
  }
}

}  // namespace zv::logcenter
