#include "client/admin/ui_token.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/text/space.h"

namespace zv::admin {

std::string NewUISessionToken() {
  if (sodium_init() < 0) {
    std::fputs("halvik: cannot generate a UI session token: the random source is not available\n",
               stderr);
    std::abort();
  }
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

std::string persistedUIToken(const StatePaths& paths, const LogHook& log) {
  auto path = paths.path("ui-session.token");
  if (!path) return NewUISessionToken();
  {
    std::ifstream in(*path);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    std::string kept(text::trimAsciiSpace(text));
    if (!kept.empty()) return kept;
  }
  std::string token = NewUISessionToken();
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = ::fchmod(fd, 0600) == 0 &&
         ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    const int err = errno;
    ok = (::close(fd) == 0) && ok;
    errno = err;
  }
  if (!ok && log) {
    log(fmt::format(
        "[web] could not persist the UI session token ({}); a restart will log open tabs out",
        errnoError(errno, "write " + *path).text));
  }
  return token;
}

}  // namespace zv::admin
