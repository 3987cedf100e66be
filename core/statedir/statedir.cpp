/*
 * Decides where a state file lives. Path() takes the environment override first, then a
 * machine-wide folder if one is configured, then the per-user path from UserPath(). For the
 * machine folder, resolveMachineIdentity() may copy an existing per-user file into it, and an
 * empty answer sends Path() on to the per-user path. IdentityKeyPath() adds a warning when a
 * different per-user key exists beside the chosen one. The application folder name and the set of
 * warnings already given are process-wide, each under its own mutex. The functions at the end work
 * on Windows access lists purely as text.
 */
#include "core/statedir/statedir.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "core/base/fd_io.h"
#include "core/statedir/statedir_internal.h"

namespace zv::statedir {

namespace fs = std::filesystem;

namespace {

LogSlot& logSlot() {
  static LogSlot slot;
  return slot;
}

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logSlot().log(fmt::format(f, std::forward<A>(args)...));
}

std::mutex& appMu() {
  static std::mutex mu;
  return mu;
}
std::string& appName() {
  static std::string name = "halvik";
  return name;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Joins and cleans a path the way the rest of the system expects ("a//b/./c" -> "a/b/c").
std::string join(std::initializer_list<std::string_view> parts) {
  fs::path p;
  // An absolute part replaces what was joined before it ("/a" then "/b" gives "/b"), so names
  // passed in must be relative.
  for (auto part : parts) p /= fs::path(part);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string randomDigits() {
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10'000'000'000ULL);
}

// Follows symbolic links and treats a failed stat as absence, so a dangling link or a file in a
// folder this process may not search counts as missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool fileReadable(const std::string& path) {
  // Opening the file asks the system itself, which covers more than the mode bits would show.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Tests by creating and removing a probe file, which also catches read-only mounts. Only a name
// that is already taken leads to another try, at most ten in all; a different error means not
// writable.
bool writableDir(const std::string& dir) {
  for (int i = 0; i < 10; ++i) {
    const std::string probe = join({dir, ".halvik-wtest-" + randomDigits()});
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errnoError(errno, "open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errnoError(EIO, "read " + path);
  return ss.str();
}

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> userConfigDir() {
  std::string dir = envOr("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative folder is an error rather than a reason to try $HOME; UserPath() then moves on to
    // its next candidate.
    if (dir[0] != '/') return makeError(Errc::kInvalid, "path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  const std::string home = envOr("HOME");
  if (home.empty())
    return makeError(Errc::kNotFound, "neither $XDG_CONFIG_HOME nor $HOME are defined");
  return join({home, ".config"});
}

std::string executableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Empty when the link cannot be read; UserPath() then skips the program's folder.
  if (ec) return {};
  return exe.parent_path().string();
}

std::mutex& warnedMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& warned() {
  static std::set<std::string> s;
  return s;
}

void warnIfIdentityShadowed(std::string_view name, const std::string& resolved) {
  auto user = UserPath(name);
  if (!user || user->empty() || *user == resolved) return;
  auto a = readAll(resolved);
  auto b = readAll(*user);
  // Contents are compared, not just paths, so an adopted copy with the same bytes gives no
  // warning. A file that cannot be read gives none either.
  if (!a || !b || *a == *b) return;
  {
    std::lock_guard lock(warnedMu());
    // insert() reports whether the path is new, which limits the warning to once per user path in
    // a process.
    if (!warned().insert(*user).second) return;
  }
  logf("[identity] this machine is using {}, but a DIFFERENT older identity is still at {}.",
       resolved, *user);
  logf(
      "[identity] if peers that used to know this machine now refuse it, stop halvik, copy "
      "that file over this one, and start it again.");
}

// Creates the per-user application folder owner-only when it is missing, so that a store's
// first write does not leave it open to other local users. An existing folder is left as the
// user set it, and a failure is left to the store's own write to report.
void ensureUserStateDir() {
  auto cfg = userConfigDir();
  if (!cfg) return;
  const std::string app = join({*cfg, AppFolderName()});
  if (exists(app)) return;
  if (!exists(*cfg)) ::mkdir(cfg->c_str(), 0700);  // the configuration folder, one level
  ::mkdir(app.c_str(), 0700);
}

}  // namespace

namespace internal {

Probes defaultProbes() { return Probes{fileReadable, writableDir}; }

std::string machineStateDir() {
  const std::string base = envOr("ProgramData");
  // An empty result makes Path() leave out the machine folder altogether.
  if (base.empty()) return {};
  return join({base, AppFolderName()});
}

Status ensureStateDir(const std::string& dir) {
  // The owner-only mode stands in for the protected access list of the Windows build.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return errnoError(errno, "creating " + dir);
  // An existing folder is tightened as well, since the mode given to mkdir applies only to a
  // folder it creates.
  if (::chmod(dir.c_str(), 0700) != 0) return errnoError(errno, "tightening " + dir);
  return {};
}

Status copyNew(const std::string& target, const std::string& source) {
  auto bytes = readAll(source);
  if (!bytes) return std::move(bytes).error();
  // O_EXCL refuses an existing target, so of two processes adopting at the same moment one creates
  // the file and the other gets an error instead of overwriting it.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(errno, "open " + target);
  // A partial target is removed, because a later start would find it and take it for the machine's
  // identity.
  if (auto st = writeAllFd(fd, *bytes); !st) {
    ::close(fd);
    ::unlink(target.c_str());
    return wrap(std::move(st).error(), "write " + target);
  }
  if (::close(fd) != 0) return errnoError(errno, "close " + target);
  return {};
}

// Returns the path to use, or an empty string to make Path() fall back to the per-user one. It
// creates no new key itself: the only file it may write is a copy of the per-user one.
std::string resolveMachineIdentity(const std::string& machineDir, std::string_view name,
                                   const std::string& userPath, bool userPathOk,
                                   const Probes& probes) {
  const std::string machinePath = join({machineDir, name});
  if (!exists(machinePath)) {
    if (auto st = ensureStateDir(machineDir); !st) {
      logf("[identity] {}", st.error().text);
      return {};
    }
    if (userPathOk && exists(userPath)) {
      auto st = copyNew(machinePath, userPath);
      if (st) {
        logf(
            "[identity] {} adopted as this machine's identity, copied to {} so a service and a "
            "desktop copy share it",
            userPath, machinePath);
        return machinePath;
      }
      // Another process adopted it first: use its copy.
      if (st.error().kind == Errc::kExists) return machinePath;
      return {};
    }
    // Neither place has a file yet. The machine path is offered only if a file can be created
    // there, since the caller is expected to write to the path it gets.
    return probes.writableDir(machineDir) ? machinePath : std::string();
  }
  if (!probes.fileReadable(machinePath)) {
    if (userPathOk && exists(userPath)) {
      logf(
          "[identity] machine key {} is not readable here (a DACL for SYSTEM/Administrators "
          "only, on a non-elevated run?); using the per-user copy at {} \u2014 the same identity",
          machinePath, userPath);
      return {};
    }
    logf(
        "[identity] machine key {} exists but cannot be read, and no per-user copy remains to "
        "recover the same identity \u2014 fix its permissions or set HALVIK_STATE_DIR; NOT "
        "minting a new identity, which would make this a second device",
        machinePath);
    // The unreadable path is returned on purpose. An empty string would send Path() to the
    // per-user location, where no file was found, and a new identity could be created there.
    return machinePath;
  }
  return machinePath;
}

}  // namespace internal

Result<std::string> UserConfigDir() { return userConfigDir(); }
std::string ExecutableDir() { return executableDir(); }

bool HasOverride() { return !envOr("HALVIK_STATE_DIR").empty(); }

// Tries the configuration folder, then the program's own folder if it is writable, then the
// current directory. Only the first gets the application folder: with HOME=/home/u and the default
// name, "x.json" becomes /home/u/.config/halvik/x.json, while a program in /opt/app would give
// /opt/app/x.json.
Result<std::string> UserPath(std::string_view name) {
  if (auto cfg = userConfigDir()) return join({*cfg, AppFolderName(), name});
  if (const std::string exe = executableDir(); !exe.empty() && writableDir(exe)) {
    return join({exe, name});
  }
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) return join({cwd.string(), name});
  return makeError(Errc::kNotFound, "file does not exist");
}

Result<std::string> Path(std::string_view name) {
  // The override wins before anything else is looked at, and its folder is neither created nor
  // probed here.
  if (const std::string over = envOr("HALVIK_STATE_DIR"); !over.empty()) {
    return join({over, name});
  }
  auto user = UserPath(name);
  if (const std::string machine = internal::machineStateDir(); !machine.empty()) {
    // This runs for whatever name was asked for, not just the identity key, so other per-user
    // state files are adopted in the same way.
    std::string p = ResolveMachineIdentity(machine, name, user ? *user : std::string(), user.ok());
    if (!p.empty()) return p;
  }
  // Reached only when the per-user path is the answer, so a result in the machine folder leaves no
  // empty per-user folder behind.
  if (user) ensureUserStateDir();
  return user;
}

std::string ResolveMachineIdentity(const std::string& machineDir, std::string_view name,
                                   const std::string& userPath, bool userPathOk) {
  return internal::resolveMachineIdentity(machineDir, name, userPath, userPathOk,
                                          internal::defaultProbes());
}

Result<std::string> IdentityKeyPath(std::string_view name) {
  auto p = Path(name);
  // The warning does not change the result; the resolved path is returned either way.
  if (p) warnIfIdentityShadowed(name, *p);
  return p;
}

void SetAppFolderName(std::string name) {
  std::lock_guard lock(appMu());
  appName() = std::move(name);
}

std::string AppFolderName() {
  std::lock_guard lock(appMu());
  // Returns a copy made under the lock, so no caller holds a reference while SetAppFolderName()
  // replaces the string.
  return appName();
}

void SetLogger(LogHook hook) { logSlot().set(std::move(hook)); }

// Lists the accounts that an access list allows directly, in order and with repeats. From
// "D:PAI(A;OICI;FA;;;SY)(A;ID;FA;;;BU)(D;;FA;;;WD)" only SY is returned: the second entry is
// inherited (ID) and the third denies.
std::vector<std::string> explicitAllowSIDs(std::string_view sddl) {
  if (auto d = sddl.find("D:"); d != std::string_view::npos) sddl.remove_prefix(d + 2);
  // The audit part is cut off, because its AU entries also begin with A and would pass the type
  // test below.
  if (auto s = sddl.find("S:"); s != std::string_view::npos) sddl = sddl.substr(0, s);
  std::vector<std::string> out;
  for (;;) {
    const auto open = sddl.find('(');
    if (open == std::string_view::npos) break;
    const auto close = sddl.find(')', open);
    // An entry without its closing bracket ends the scan; what was collected before it is still
    // returned.
    if (close == std::string_view::npos) break;
    std::string_view inside = sddl.substr(open + 1, close - open - 1);
    sddl.remove_prefix(close + 1);
    std::vector<std::string_view> f;
    for (;;) {
      const auto semi = inside.find(';');
      // Without another semicolon substr() takes the rest, and empty fields are kept, so
      // "A;OICI;FA;;;SY" gives six fields with the account at index 5.
      f.push_back(inside.substr(0, semi));
      if (semi == std::string_view::npos) break;
      inside.remove_prefix(semi + 1);
    }
    if (f.size() < 6) continue;
    if (f[0].empty() || f[0][0] != 'A' || f[1].find("ID") != std::string_view::npos) continue;
    if (f[5].empty()) continue;
    out.emplace_back(f[5]);
  }
  return out;
}

// Builds a protected list that gives full access to SY, BA, the accounts already allowed and the
// user. With "D:(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-21-7)" and user S-1-5-21-7 the entries are SY, BA
// and S-1-5-21-7, once each. Narrower rights in the old list are not kept: each account it allowed
// gets FA.
std::string mergedStateDirSDDL(std::string_view currentSddl, std::string_view userSid) {
  // Two accounts can appear as a number or as an alias; mapping both to the alias lets `seen`
  // catch the duplicate, while the text keeps the spelling that came first.
  auto canonical = [](std::string_view sid) -> std::string {
    if (sid == "S-1-5-18") return "SY";
    if (sid == "S-1-5-32-544") return "BA";
    return std::string(sid);
  };
  std::string out = "D:PAI";
  std::set<std::string> seen;
  auto add = [&](std::string_view sid) {
    if (sid.empty() || !seen.insert(canonical(sid)).second) return;
    out.append("(A;OICI;FA;;;").append(sid).append(")");
  };
  add("SY");
  add("BA");
  if (!currentSddl.empty()) {
    for (const auto& sid : explicitAllowSIDs(currentSddl)) add(sid);
  }
  add(userSid);
  return out;
}

// Uses the real user id, not the effective one: id 1000 gives S-1-22-1-1000.
std::string currentUserSID() { return "S-1-22-1-" + std::to_string(::getuid()); }

}  // namespace zv::statedir
