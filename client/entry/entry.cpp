/*
 * Turns a command line into a running listener or an exit code. ZarvaneMain registers the flags
 * and parses them, answers the requests that end the program at once, and settles the front end.
 * It then tries to hand over to a copy already serving on a loopback address, and only after that
 * sets up logging and checks the management settings. What remains is gathered into one parameter
 * struct for the listener. redactArgs supplies the form of the command line that goes to the log
 * options and the profiler.
 */
#include "client/entry/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ostream>

#include "client/admin/config.h"
#include "client/admin/signin.h"
#include "client/logs/libp2p_log.h"
#include "client/logs/logging.h"
#include "client/service/run_listener.h"
#include "core/buildinfo/buildinfo.h"
#include "core/certs/certs.h"
#include "core/http/client.h"
#include "core/logcenter/setup.h"
#include "core/proclog/proclog.h"
#include "core/redact/redact.h"
#include "core/statedir/statedir.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"
#include "platform/desktop/desktop.h"
#include "platform/proc/proc.h"

namespace zv::entry {

namespace {

void logf(std::string_view line) { proclog::Log(line); }

}  // namespace

// Registration hands back pointers, and the parse puts the command line's values behind them. Read
// them only after parseOrExitCode, while the flag set still exists.
commonFlags registerCommonFlags(flags::FlagSet& fs) {
  commonFlags f{};
  f.ui = fs.stringFlag("ui", "auto",
                       "user interface: auto, window, webui, tui or plain (auto is the built-in "
                       "web interface in a window of its own; webui serves it to your browser)");
  f.uiPack = fs.stringFlag(
      "uipack", "",
      "serve the web UI from this directory or .zip instead of the built-in one (a built "
      "frontend containing index.html; \"builtin\" forces the embedded UI; also read from "
      "$HALVIK_UIPACK)");
  f.adminAddr = fs.stringFlag("adminaddr", "",
                              "where the web management interface listens, host:port. Anything "
                              "other than loopback REQUIRES -adminpass");
  // The minimum length in the help text is formatted from admin::kMinPasswordLength, so changing
  // that constant also changes the help.
  f.adminPass = fs.stringFlag(
      "adminpass", "",
      fmt::format("password for the web management interface (min {} chars). Prefer "
                  "$HALVIK_ADMINPASS: a command line is visible to every user on the machine "
                  "through ps",
                  admin::kMinPasswordLength));
  f.adminCert = fs.stringFlag("admincert", "",
                              "TLS certificate file for the management interface; with -adminkey "
                              "it is served over HTTPS instead of plain HTTP");
  f.adminKey = fs.stringFlag("adminkey", "",
                             "TLS private key file for the management interface (goes with "
                             "-admincert)");
  f.pprof = fs.stringFlag("pprof", "",
                          "serve runtime profiles on this address, for example localhost:6060 "
                          "(empty = off)");
  f.natDebug = fs.boolFlag("natdebug", false,
                           "log libp2p's own hole-punching detail into the halvik log (why the "
                           "NAT path did or did not go direct)");
  f.install = fs.boolFlag("install", false,
                          "register THIS command line as a service (Windows service / systemd "
                          "unit) that starts on boot and is restarted after a crash, then exit. "
                          "Needs administrator/root");
  f.uninstall =
      fs.boolFlag("uninstall", false, "remove the service installed for this role, then exit");
  f.update = fs.stringFlag(
      "update", "",
      "download the binary at this URL and install it over this one, then exit. Nothing is "
      "installed without a matching sha256: either -updatesum, or <url>.sha256 published beside "
      "it (https only). Never automatic");
  f.updateSum = fs.stringFlag("updatesum", "",
                              "the sha256 the download must match. Bring this yourself when you "
                              "do not trust the download server: unlike <url>.sha256 it never "
                              "crossed the wire");
  f.version = fs.boolFlag("version", false, "print the build version and exit");
  return f;
}

productFlags registerProductFlags(flags::FlagSet& fs) {
  productFlags f{};
  // Registered so that a command line carrying -mode still parses. The front end is chosen by -ui,
  // not by this value.
  f.mode = fs.stringFlag("mode", "listener", "ignored; Zarvane has one role");
  f.port = fs.intFlag("port", 0, "listen port (0 = a random one)");
  f.signal = fs.stringFlag("signal", "",
                           "signal server multiaddr including /p2p/<peer-id> (optional; "
                           "overrides -web discovery)");
  f.web = fs.stringFlag("web", std::string(kDefaultWebURL),
                        "registry web service URL for signal discovery");
  f.logweb = fs.stringFlag("logweb", "",
                           "where run logs are uploaded (empty = the -web address; with -web left "
                           "at its default, the default log endpoint)");
  f.account = fs.stringFlag("account", std::string(kDefaultAccountURL),
                            "account service for optional email sign-in (empty = off)");
  f.room = fs.stringFlag("room", "",
                         "shared circle token for visibility isolation (empty keeps the "
                         "persisted one)");
  f.tenant = fs.stringFlag("tenant", "", "isolation domain (empty = the public/default tenant)");
  // Zero differs between the two ports: here it switches the leg off, while for -port it asks for
  // a random one.
  f.wsPort = fs.intFlag("wsport", 443,
                        "port for the TLS-WebSocket leg, the one shaped like HTTPS (0 = off)");
  f.dirRoot = fs.stringFlag("dirroot", ".",
                            "the directory shared when a peer is given directory access "
                            "(default: the working directory)");
  f.region = fs.stringFlag("region", "",
                           "this machine's region, matched against the relay labels the signal "
                           "publishes (empty = choose by measured round trip)");
  f.channels = fs.stringFlag(
      "channels", "relay-wss,nat-wss,nat,lan",
      "outbound channels to open toward the open conversation. Default is one relay channel "
      "plus the three direct ones; relay-tcp and relay-udp still exist and can be named here "
      "(relay-wss, relay-tcp, relay-udp, nat-wss, nat, lan; aliases: relay = every relay "
      "channel; \"none\" = one host only)");
  return f;
}

// Matching works on a trimmed, lower-cased copy, so "  AUTO " gives "auto". The original value is
// kept for the error, where quoting makes stray blanks visible.
Result<std::string> ParseMode(std::string_view value) {
  std::string m(text::trimAsciiSpace(value));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(m.begin(), m.end(), m.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (m.empty() || m == "auto") return std::string("auto");
  if (m == service::kWindowMode || m == "webui" || m == "tui" || m == "plain") return m;
  return makeError(Errc::kInvalid,
                   fmt::format("unknown -ui {} (valid: auto, {}, webui, tui, plain)",
                               text::goQuote(value), service::kWindowMode));
}

std::string uploadBase(std::string_view logweb, std::string_view web) {
  std::string base(text::trimAsciiSpace(logweb));
  if (base.empty() && text::trimAsciiSpace(web) == kDefaultWebURL)
    base = std::string(kDefaultLogEndpoint);
  return base;
}

// Walks the arguments once and copies each to the result, replacing only values that safe()
// recognises by flag name. Both the one-argument form (-room=x) and the two-argument form (-room
// x) are covered, with one or two dashes. A new flag that carries a secret needs its own case in
// safe(), because an unknown name returns nullopt and its value is logged as typed.
std::vector<std::string> redactArgs(const std::vector<std::string>& args) {
  // Flags whose values must not reach a log: pasted codes by their kind, secrets hidden.
  auto safe = [](std::string_view name, std::string_view value) -> std::optional<std::string> {
    // A circle code is shortened rather than hidden: "my-circle-token" becomes "circle code …ken",
    // so log readers can still tell circles apart.
    if (name == "room") return redact::Code("circle", value);
    if (name == "adminpass") return std::string(redact::kHidden);
    return std::nullopt;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    out.push_back(a);
    // After "--" nothing is a flag any more, so the rest is copied unchanged, even an argument
    // spelled "-room".
    if (a == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // Plain words and a lone "-" carry no flag name. The length test also makes reading a[1] below
    // valid.
    if (a.size() < 2 || a[0] != '-') continue;
    std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    // The first "=" ends the name, so a value that itself contains "=" is treated whole.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      if (auto s = safe(name.substr(0, eq), name.substr(eq + 1))) {
        // Keeps the dashes, name and "=" as typed. For "--room=my-circle-token" the sizes are 22
        // for a and 20 for name, with eq at 4, so 22 - 20 + 4 + 1 = 7 characters, "--room=", stay
        // in front of the replacement.
        out.back() = a.substr(0, a.size() - name.size() + eq + 1) + *s;
      }
    } else if (i + 1 < args.size()) {
      // The value is the next argument. It is stepped over after its replacement is added,
      // otherwise the next round would append the original text too. A secret flag that comes last
      // has no value and is copied as it is.
      if (auto s = safe(name, args[i + 1])) {
        out.push_back(*s);
        ++i;
      }
    }
  }
  return out;
}

// A failed request, another status or a missing marker all count as "not serving". The marker is
// matched as literal text, not parsed as JSON, so the answering side must write "ready":true
// without a space after the colon.
bool halvikServingAt(std::string_view baseURL, std::chrono::milliseconds wait) {
  http::ClientRequest req;
  req.url = std::string(baseURL) + "/api/ready";
  req.timeout = wait;
  req.maxBody = 256;
  auto r = http::fetch(req);
  return r && r->status == 200 && r->body.find("\"ready\":true") != std::string::npos;
}

// Each early return means "start normally". Only when the probe succeeds are messages written and
// the browser opened, after which the caller ends with 0.
bool deferToRunningInstance(std::string_view role, std::string_view mode,
                            std::string_view adminAddrFlag, std::ostream& out) {
  (void)role;
  // A process started by a service manager must run the listener itself rather than open a browser
  // and end.
  if (platform::RunsUnderServiceManager()) return false;
  // A state directory named in the environment asks for an instance of its own, so a copy already
  // running does not stand in for it. An empty variable counts as unset.
  if (const char* sd = std::getenv("HALVIK_STATE_DIR"); sd && *sd) return false;
  if (mode != "auto" && mode != service::kWindowMode && mode != "webui") return false;
  std::string addr(kDefaultAdminAddr);
  if (std::string given(text::trimAsciiSpace(adminAddrFlag)); !given.empty()) {
    auto hp = http::splitHostPort(given);
    if (!hp || !admin::AddrIsLoopback(hp->first)) return false;
    addr = given;
  }
  const std::string base = "http://" + addr;
  // No background service can be installed by this build, so there is none to wait for.
  if (!halvikServingAt(base)) return false;
  if (mode != "webui") {
    out << "Zarvane is running in the background; opening its window on " << base << "\n";
    // There is no native window on this platform: the browser shows the running copy.
  }
  out << "Zarvane is already running on this machine; opening " << base << "\n";
  // Flushed first, so the user can read the address even if the browser is slow to appear.
  out.flush();
  platform::OpenBrowser(base);
  return true;
}

// The order of the steps matters: requests that end the program come before any set-up, the
// hand-over before the log is opened, and the password check before the listener starts.
int ZarvaneMain(const std::vector<std::string>& args, ContextPtr ctx, Streams io) {
  // Product identity.
  statedir::SetAppFolderName("zarvane");
  logcenter::SetRoleAlias(std::string(kRole), "zarvane");

  flags::FlagSet fs("zarvane");
  fs.setOutput(&io.err);
  commonFlags cf = registerCommonFlags(fs);
  productFlags pf = registerProductFlags(fs);
  // A value here means the parse has already decided the outcome, such as for -h or a bad flag, so
  // it becomes the exit code directly.
  if (auto code = fs.parseOrExitCode(args)) return *code;

  // Requests that end the program at once.
  if (*cf.version) {
    io.out << buildinfo::Version() << "\n";
    return 0;
  }
  if (!text::trimAsciiSpace(*cf.update).empty()) {
    io.err << "halvik: update failed: this build cannot update itself; install the new "
              "version by hand\n";
    return 1;
  }

  // prepare: the libp2p log bridge, the log hooks of the core modules that keep one, the
  // front end. (The areas get theirs through their dependencies.)
  logs::installLibp2pLogging(*cf.natDebug);
  // These modules keep a plain function as their log hook. logf forwards their lines to proclog.
  statedir::SetLogger(logf);
  certs::SetLogger(logf);
  proc::SetLogger(logf);
  proc::SetArgs(args);
  auto mode = ParseMode(*cf.ui);
  if (!mode) {
    io.err << mode.error().text << "\n";
    return 2;
  }
  std::string uiMode = *mode;
  // Three of the accepted modes share the window front end here, so the code below sees only the
  // window mode or "webui". Parsing comes first, so an unknown value still ends with 2.
  if (uiMode == "auto" || uiMode == "tui" || uiMode == "plain") uiMode = service::kWindowMode;

  // A service request skips the hand-over, otherwise a running copy would swallow it and the user
  // would get a browser and exit code 0 instead of an answer.
  if (!*cf.install && !*cf.uninstall &&
      deferToRunningInstance(kRole, uiMode, *cf.adminAddr, io.out)) {
    return 0;
  }

  // boot
  if (*cf.install || *cf.uninstall) {
    if (*cf.install && *cf.uninstall) {
      io.err << "halvik: -install and -uninstall do opposite things; pick one\n";
      return 2;
    }
    io.err << "halvik: this build cannot " << (*cf.install ? "install" : "remove")
           << " the service\n";
    return 1;
  }
  logs::LoggingOptions lo;
  lo.consoleEcho = logs::consoleEchoFor(uiMode);
  // The log receives the redacted command line, never args itself.
  lo.args = redactArgs(args);
  lo.version = buildinfo::Version();
  logs::setupLogging(lo);
  const bool underService = platform::RunsUnderServiceManager();
  // Closes the log centre before a service exit. Its result is dropped because the process is
  // ending anyway.
  proc::SetBeforeServiceExit([] { (void)logcenter::Close(); });

  admin::Config cfg{*cf.adminAddr, *cf.adminPass, *cf.adminCert, *cf.adminKey};
  if (auto st = cfg.Validate(kDefaultAdminAddr); !st) {
    io.err << "halvik: " << st.error().text << "\n";
    return 2;
  }
  // Has to be read before the flag's string is emptied below, or the warning about -adminpass
  // would never be logged.
  const bool passOnCommandLine = !cf.adminPass->empty();
  // From here on the password exists only as its argon2id record.
  auto signin = admin::SignIn::fromConfig(cfg, systemClock());
  // Overwrites the characters in place before clearing, since clear() alone only needs to reset
  // the length. This comes before the check of signin, so it also happens when sign-in set-up
  // fails.
  cf.adminPass->assign(cf.adminPass->size(), '\0');
  cf.adminPass->clear();
  if (!signin) {
    io.err << "halvik: " << signin.error().text << "\n";
    return 2;
  }
  if (passOnCommandLine) {
    proclog::Log(
        "[web] the management password came from -adminpass, which is visible in ps; "
        "$HALVIK_ADMINPASS is not");
  }
  proc::StartPprof(*cf.pprof, redactArgs(args));

  service::ListenerParams p;
  p.port = *pf.port;
  p.wsPort = *pf.wsPort;
  p.signal = *pf.signal;
  p.web = *pf.web;
  p.account = *pf.account;
  p.dirRoot = *pf.dirRoot;
  p.room = *pf.room;
  p.mode = uiMode;
  p.region = *pf.region;
  p.tenant = *pf.tenant;      // exactly as typed
  p.channels = *pf.channels;  // passed on unchanged: the engine compares "none" and "off" as given
  p.uploadBase = uploadBase(*pf.logweb, *pf.web);
  p.adminAddr = *cf.adminAddr;
  p.admin = cfg;
  p.signin = std::move(*signin);
  p.uiPack = *cf.uiPack;
  // The flag beats the environment. "builtin" is a non-empty value, so it also keeps
  // $HALVIK_UIPACK from being consulted. The null test is needed because a string cannot be
  // assigned from a null pointer.
  if (p.uiPack.empty()) {
    if (const char* env = std::getenv("HALVIK_UIPACK")) p.uiPack = env;
  }
  p.underService = underService;
  if (const char* env = std::getenv("ZV_LOOPBACK_SOCKET"))
    p.loopbackSocket = std::string(env) == "1";
  // A failure is reported through the log, which is running by now, rather than on io.err as in
  // the earlier steps.
  if (auto st = service::runListener(ctx, p); !st) {
    proclog::Log(st.error().text);
    return 1;
  }
  return 0;
}

}  // namespace zv::entry
