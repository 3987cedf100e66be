/*
 * Keeps a table of running tasks under one mutex: spawn() and post() enter a task before handing
 * it to an executor, and its completion calls State::finish(), which removes the entry and wakes
 * join(). Completion handlers share ownership of the State, so it lives until the last of them is
 * gone. stop() closes the table to new tasks, cancels the group's context and then signals the
 * coroutines. join() only waits for the table to empty, so tasks that run until cancelled need
 * stop() first.
 */
#include "core/runtime/task_group.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace zv {

namespace asio = boost::asio;

namespace {

struct Task {
  std::string name;
  // Set for coroutines: the signal bound to the coroutine and the strand it runs on, where
  // the signal must be emitted.
  std::shared_ptr<asio::cancellation_signal> cancel;
  std::optional<asio::strand<asio::any_io_executor>> strand;
};

// A coroutine that ends because its wait was cancelled at stop() ends normally.
std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // The empty text makes finish() log nothing for a wait that was cancelled; other system errors
    // keep their message.
    if (err.code() == asio::error::operation_aborted) return {};
    return err.what();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct TaskGroup::State {
  LogHook log;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;                 // guarded by mu
  std::uint64_t nextId = 1;             // guarded by mu
  std::map<std::uint64_t, Task> tasks;  // guarded by mu

  void finish(std::uint64_t id, std::exception_ptr e) {
    std::string name;
    {
      std::lock_guard lock(mu);
      auto it = tasks.find(id);
      if (it != tasks.end()) {
        name = std::move(it->second.name);
        tasks.erase(it);
      }
    }
    // From here on the lock is released, so a log hook that calls running() or stopped() does not
    // deadlock on mu.
    cv.notify_all();
    if (e && log) {
      if (auto text = failureText(e); !text.empty()) log("task " + name + " failed: " + text);
    }
  }
};

TaskGroup::TaskGroup(asio::any_io_executor ex, ContextPtr parent, LogHook log)
    : ex_(std::move(ex)),
      ctx_(parent ? parent->child() : Context::root()),
      state_(std::make_shared<State>()) {
  state_->log = std::move(log);
}

TaskGroup::~TaskGroup() {
  stop("task group closing");
  join();
}

bool TaskGroup::spawn(std::string name, asio::awaitable<void> task) {
  auto strand = asio::make_strand(ex_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    // The check and the new entry share one lock, so a task is either refused or already in the
    // table when stop() collects the signals.
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    id = state_->nextId++;
    state_->tasks.emplace(id, Task{std::move(name), signal, strand});
  }
  // Inside the group a cancelled wait ends with operation_aborted like any failed wait,
  // rather than as an exception at the coroutine's next co_await.
  auto guarded = [](asio::awaitable<void> t) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(t);
  };
  // The completion handler also holds the signal, because the coroutine's slot refers to it and
  // the table entry can be dropped earlier by abandon().
  asio::co_spawn(strand, guarded(std::move(task)),
                 asio::bind_cancellation_slot(
                     signal->slot(),
                     [state = state_, id, signal](std::exception_ptr e) { state->finish(id, e); }));
  return true;
}

bool TaskGroup::post(std::string name, std::function<void()> fn) {
  return post(std::move(name), std::move(fn), ex_);
}

bool TaskGroup::post(std::string name, std::function<void()> fn, asio::any_io_executor on) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    id = state_->nextId++;
    // Plain work has no signal or strand, so stop() reaches it only through the group's context.
    state_->tasks.emplace(id, Task{std::move(name), nullptr, std::nullopt});
  }
  asio::post(on, [state = state_, id, fn = std::move(fn)] {
    std::exception_ptr e;
    // Caught here so that finish() runs after a throw too; otherwise the entry would stay and
    // join() would wait for it without end.
    try {
      fn();
    } catch (...) {
      e = std::current_exception();
    }
    state->finish(id, e);
  });
  return true;
}

void TaskGroup::stop(std::string reason) {
  // Signals and strands are copied out under the lock and used after it is released, so that
  // callbacks run by the context's cancellation can call into the group.
  std::vector<
      std::pair<std::shared_ptr<asio::cancellation_signal>, asio::strand<asio::any_io_executor>>>
      signals;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    for (auto& [id, t] : state_->tasks) {
      if (t.cancel) signals.emplace_back(t.cancel, *t.strand);
    }
  }
  ctx_->cancel(std::move(reason));
  // A signal is emitted on the strand of its coroutine, never beside it.
  for (auto& entry : signals) {
    asio::post(entry.second,
               [signal = entry.first] { signal->emit(asio::cancellation_type::terminal); });
  }
}

bool TaskGroup::stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

bool TaskGroup::join(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [this] { return state_->tasks.empty(); });
}

void TaskGroup::join() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->tasks.empty(); });
}

void TaskGroup::abandon() {
  std::lock_guard lock(state_->mu);
  state_->tasks.clear();
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  // Ids only grow and the map is sorted by id, which gives the start order.
  for (const auto& [id, t] : state_->tasks) names.push_back(t.name);
  return names;
}

}  // namespace zv
