/*
 * Makes the UI session token and keeps it in a file, so a restart can reuse it. The persisted form
 * first tries the stored text and falls back to a new random token, which it tries to write; a
 * failed write is logged and does not stop the caller.
 */
#include "client/admin/ui_token.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/configfile/configfile.h"
#include "core/text/space.h"

namespace zv::admin {

std::string NewUISessionToken() {
  if (sodium_init() < 0) {
    std::fputs("halvik: cannot generate a UI session token: the random source is not available\n",
               stderr);
    // The function returns a plain string and cannot report failure, so it ends the process rather
    // than hand out a predictable token.
    std::abort();
  }
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  // Two digits for each of the 16 bytes and a terminating NUL: 33.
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
    // Whatever text remains after trimming is used as it stands; neither length nor alphabet is
    // checked.
    if (!kept.empty()) return kept;
  }
  std::string token = NewUISessionToken();
  // Written whole or not at all: a token cut short by a crash would be kept as it stands.
  auto st = configfile::Write(*path, token, std::filesystem::perms(0600));
  if (!st && log) {
    log(fmt::format(
        "[web] could not persist the UI session token ({}); a restart will log open tabs out",
        st.error().text));
  }
  return token;
}

}  // namespace zv::admin
