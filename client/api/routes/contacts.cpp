/*
 * Serves contact cards, code look-ups and knocks. Cards and the list of knocks are answered
 * directly, while look-ups and knocks are coroutines that run on the task group as the handler
 * thread blocks for their result. The group's cancellation is what releases a waiting handler
 * early.
 */
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/api/routes/routes.h"
#include "client/contacts/contact_answers.h"
#include "core/runtime/task_group.h"

namespace zv::api {
namespace {

using json::Json;

// Runs an answer that talks to other machines on the group and waits for it here (the API's
// handler threads may block). The answers bound their own waits; a group that stops ends
// the wait at once.
Json awaitAnswer(TaskGroup& tasks, std::string name, libp2p::Task<Json> answer) {
  // Held by shared pointer because the handler may leave on cancellation while the coroutine is
  // still running and will write here later.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Json> result;  // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  // Captures nothing and takes its arguments by value, so they live in the coroutine's frame and
  // not in this function's.
  auto run = [](libp2p::Task<Json> t, std::shared_ptr<Shared> sh) -> libp2p::Task<void> {
    Json v = co_await std::move(t);
    {
      std::lock_guard lock(sh->mu);
      sh->result.emplace(std::move(v));
    }
    sh->cv.notify_all();
  };
  const ContextPtr& ctx = tasks.context();
  auto reg = ctx->onCancel([shared] {
    // Taking the lock before notifying closes a gap: otherwise the cancellation could fall between
    // the waiter's test and its sleep, and the wake-up would be lost.
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  // A group that refuses the task goes straight to the error below, since nothing would ever fill
  // the result.
  if (tasks.spawn(std::move(name), run(std::move(answer), shared))) {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->result || ctx->cancelled(); });
    // The result is looked at before the cancellation, so an answer that finished just as the
    // group stopped is still delivered.
    if (shared->result) return std::move(*shared->result);
  }
  return Json{{"error", "this machine is shutting down"}};
}

}  // namespace

void registerContactRoutes(listenerWeb& web, ContactRouteDeps deps) {
  web.addArea(Area::kPeers, [deps](listenerWeb&, std::vector<Route>& routes) {
    // Plain pointers, which the handlers dereference without a test: both must be set and outlive
    // the routes.
    contacts::Contacts* c = deps.contacts;
    TaskGroup* tasks = deps.tasks;
    routes.push_back({"/api/peers/cards",
                      [c](const http::Request& req, http::Response& w) {
                        writeJSON(w, contacts::cardsAnswer(*c, req.method, req.query("code"),
                                                           req.query("label")));
                      },
                      true});
    routes.push_back({"/api/peers/resolve",
                      [c, tasks](const http::Request& req, http::Response& w) {
                        writeJSON(w, awaitAnswer(*tasks, "contact code look-up",
                                                 contacts::resolveAnswer(*c, req.query("code"))));
                      },
                      false});
    routes.push_back(
        {"/api/peers/knock",
         [c, tasks](const http::Request& req, http::Response& w) {
           writeJSON(w, awaitAnswer(*tasks, "knock", contacts::knockAnswer(*c, req.query("code"))));
         },
         true});
    routes.push_back({"/api/peers/knocks",
                      [c](const http::Request& req, http::Response& w) {
                        writeJSON(w,
                                  contacts::knocksAnswer(*c, req.query("peer"), req.query("do")));
                      },
                      true});
  });
}

}  // namespace zv::api
