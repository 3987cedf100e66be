/*
 * Holds the process-wide run log state and builds, retargets and tears down the chain from
 * terminal writer and event logger through a fan-out sink to the store and the uploader. InitLocal
 * creates the session and the local part; EnableReporting swaps the uploader and rebuilds the sink
 * around the same store; Close takes everything apart. One mutex guards the shared state, and it
 * is released before the output hook, an event or a slow Close runs.
 */
#include "core/logcenter/setup.h"

#include <unistd.h>

#include <mutex>

#include "core/text/space.h"

namespace zv::logcenter {

namespace {

struct State {
  std::mutex mu;
  OutputHook output;
  std::string appVersion;
  std::string baseDir = "logs/logcenter";
  Reporter::Options reporterOpts;
  std::string role, sessionId;
  std::shared_ptr<Store> store;
  std::shared_ptr<Reporter> reporter;
  std::shared_ptr<TerminalWriter> terminal;
};

// Created on first use, which the language makes thread-safe, so the setters work however early
// they are called.
State& state() {
  static State s;
  return s;
}

// A role "x" gives "halvik.x". Store::Summarize splits this dotted form to count roles, so the two
// must change together.
std::string component(const std::string& role) {
  return role.empty() ? "halvik" : "halvik." + role;
}

std::string hostName() {
  char buf[256] = {};
  // The last byte is kept out of the call and stays zero, because gethostname may leave a
  // truncated name unterminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(text::trimAsciiSpace(buf));
}

// Reads the shared state, so the caller must hold its mutex.
Data contextData(const State& s) {
  return Data{{"role", std::string(text::trimAsciiSpace(s.role))},
              {"session_id", s.sessionId},
              {"host_name", hostName()},
              {"os", "linux"},
              {"app_version", s.appVersion}};
}

// The store, then the uploader (which may be absent).
std::shared_ptr<Appender> buildSink(const State& s) {
  return std::make_shared<FanoutAppender>(
      std::vector<std::shared_ptr<Appender>>{s.store, s.reporter});
}

void installDefault(const State& s, std::shared_ptr<Appender> sink) {
  // Without a session, as when EnableReporting runs before InitLocal, the default logger is
  // cleared.
  if (s.sessionId.empty()) {
    SetDefaultEventLogger(nullptr);
  } else {
    SetDefaultEventLogger(std::make_shared<EventLogger>(s.sessionId, std::move(sink)));
  }
}

}  // namespace

void SetOutputHook(OutputHook hook) {
  std::lock_guard lk(state().mu);
  state().output = std::move(hook);
}

// Context data is a snapshot, so a version set after InitLocal shows up only when EnableReporting
// builds it again.
void SetAppVersion(std::string version) {
  std::lock_guard lk(state().mu);
  state().appVersion = std::move(version);
}

// Read when InitLocal creates the store; a later change does not move a store that is already
// open.
void SetBaseDir(std::string dir) {
  std::lock_guard lk(state().mu);
  state().baseDir = std::move(dir);
}

void SetReporterOptions(Reporter::Options opts) {
  std::lock_guard lk(state().mu);
  state().reporterOpts = opts;
}

// The hook runs outside the lock, so it may call back into functions such as SessionID, which take
// the same non-recursive mutex.
void ResetOutput() {
  OutputHook hook;
  std::shared_ptr<TerminalWriter> terminal;
  {
    std::lock_guard lk(state().mu);
    hook = state().output;
    terminal = state().terminal;
  }
  if (hook) hook(std::move(terminal));
}

void InitLocal(std::string_view roleIn) {
  Data data;
  std::string role;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.role = text::trimAsciiSpace(roleIn);
    if (s.role.empty()) s.role = "halvik";
    // The order matters from here: the id is made from the role, and the sink needs the store in
    // place.
    s.sessionId = NewSessionID(s.role);
    s.store = std::make_shared<Store>(s.baseDir);
    auto sink = buildSink(s);
    s.terminal = std::make_shared<TerminalWriter>(sink, s.sessionId, component(s.role), "",
                                                  "terminal.line", "stdlog", contextData(s));
    installDefault(s, sink);
    data = contextData(s);
    role = s.role;
  }
  ResetOutput();
  LogRole(role, "runtime", "session.started", "runtime log session started", data);
}

void EnableReporting(std::string_view baseIn, std::string_view peerIdIn) {
  std::string base(text::trimAsciiSpace(baseIn)), peerId(text::trimAsciiSpace(peerIdIn));
  std::shared_ptr<Reporter> old;
  {
    std::lock_guard lk(state().mu);
    // Taken out of the state first, so the wait for the old uploader's last requests does not hold
    // the mutex. ReportingEnabled answers false meanwhile.
    old = std::move(state().reporter);
  }
  if (old) old->Close();  // drains to its own address first
  Data data;
  std::string role;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    // Null for a blank base, which is how reporting is switched off.
    s.reporter = Reporter::New(base, component(s.role), peerId, s.reporterOpts);
    auto sink = buildSink(s);
    if (s.terminal) {
      // The terminal writer is kept and pointed at the new sink, so the session goes on unchanged.
      s.terminal->SetSink(sink);
      s.terminal->UpdateContext(component(s.role), peerId, contextData(s));
    }
    installDefault(s, sink);
    data = contextData(s);
    // These extra fields go into the one event below, not into the terminal writer's context.
    data["upload_base"] = base;
    data["peer_id"] = peerId;
    data["enabled"] = s.reporter != nullptr;
    role = s.role;
  }
  ResetOutput();
  LogRole(role, "runtime", "reporting.updated", "runtime log reporting updated", data);
}

Status Close() {
  SetDefaultEventLogger(nullptr);
  std::shared_ptr<TerminalWriter> terminal;
  std::shared_ptr<Reporter> reporter;
  std::shared_ptr<Store> store;
  {
    std::lock_guard lk(state().mu);
    // Moving the pointers out leaves nulls behind, so a second Close has nothing to close and
    // returns success, and the ResetOutput below passes a null writer to the hook. The session id
    // stays readable.
    terminal = std::move(state().terminal);
    reporter = std::move(state().reporter);
    store = std::move(state().store);
  }
  // This order lets the last terminal line reach the uploader and the store, and the
  // last batch go out before the process exits.
  if (terminal) terminal->Close();
  if (reporter) reporter->Close();
  Status result;
  if (store) result = store->Close();
  ResetOutput();
  return result;
}

std::string SessionID() {
  std::lock_guard lk(state().mu);
  return state().sessionId;
}

bool ReportingEnabled() {
  std::lock_guard lk(state().mu);
  return state().reporter != nullptr;
}

}  // namespace zv::logcenter
