// Access commands: invite codes both ways, and re-saving an allowlist file the way the
// listener does (sorted, 0600) while printing how each user's grants are decided.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/access/allowlist_file.h"
#include "client/access/allowlist_store.h"
#include "client/access/auth_manager.h"
#include "client/access/invite_code.h"
#include "core/configfile/configfile.h"
#include "tools/zvtool/command.h"

namespace {

using namespace zv::access;

// Messages go to stderr so that stdout carries results alone; the 1 lets a command end with
// `return fail(...)`.
int fail(const std::string& text) {
  std::fprintf(stderr, "zvtool: %s\n", text.c_str());
  return 1;
}

// A nonce as 20 hex digits.
std::optional<InviteNonce> parseNonce(const std::string& text) {
  InviteNonce n{};
  // The digits are checked up front because std::stoul would accept a sign or a leading blank and
  // throw on other text.
  if (text.size() != 2 * kInviteNonceSize ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < n.size(); ++i)
    n[i] = std::uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return n;
  return std::nullopt;
}

std::string hexOf(const InviteNonce& n) {
  std::string out;
  // Room for two digits and the terminating NUL; %02x keeps the leading zero, so 10 becomes "0a"
  // and parseNonce() can read the result back.
  char buf[3];
  for (auto b : n) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

int inviteEncode(const std::vector<std::string>& args) {
  if (args.size() != 2) return fail("usage: invite-encode TOKEN NONCE_HEX");
  auto nonce = parseNonce(args[1]);
  if (!nonce) return fail("the nonce must be 20 hex digits (10 bytes)");
  auto code = encodeInvite(args[0], *nonce);
  if (!code) return fail(code.error().text);
  std::printf("%s\n", code->c_str());
  return 0;
}

int inviteDecode(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail("usage: invite-decode CODE");
  // The browser form is tried first and yields a key alone; other codes go on to decodeInvite(),
  // which gives token and nonce, with the key derived from the nonce.
  if (auto key = decodeBrowserInvite(args[0])) {
    std::printf("key %s\n", key->c_str());
    return 0;
  }
  auto d = decodeInvite(args[0]);
  if (!d) return fail("not an invite code");
  std::printf("token %s\nnonce %s\nkey %s\n", d->circleToken.c_str(), hexOf(d->nonce).c_str(),
              nonceKey(d->nonce).c_str());
  return 0;
}

int allowlistResave(const std::vector<std::string>& args) {
  if (args.size() != 2) return fail("usage: allowlist-resave IN OUT");
  auto bytes = readAllowlistBytes(args[0]);
  if (!bytes) return fail(bytes.error().text);
  // Decoding comes before the write, so input that does not decode leaves OUT as it was.
  auto users = decodeAllowlist(*bytes);
  if (!users) return fail(args[0] + ": " + users.error().text);
  if (auto st = zv::configfile::Write(
          args[1], encodeAllowlist(*users),
          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      !st) {
    return fail(st.error().text);
  }
  // Read it back as the listener would and show what it decides.
  AuthManager::Options o;
  // The manager gets OUT and not IN, so the printed decisions rest on what was really written.
  o.path = args[1];
  o.log = [](std::string_view line) {
    // A string_view need not end in a NUL, hence the explicit length.
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  };
  AuthManager m(std::move(o));
  for (const auto& u : m.AuthorizedUsers()) {
    // Prints one line per user: the id, then a cap=mode pair for each entry of kAllCapabilities.
    std::printf("%s", u.userId.c_str());
    for (auto cap : kAllCapabilities) {
      std::printf(" %.*s=%s", int(cap.size()), cap.data(), m.UserGrant(u.userId, cap).mode.c_str());
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

// Handlers get the words after the command name, so args[0] is TOKEN here.
ZV_TOOL_COMMAND("invite-encode", "TOKEN NONCE_HEX  print the app invite code", inviteEncode);
ZV_TOOL_COMMAND("invite-decode", "CODE  print the token, nonce and key of a qfi1/qfb1 code",
                inviteDecode);
ZV_TOOL_COMMAND("allowlist-resave", "IN OUT  rewrite an allowlist sorted (0600), print decisions",
                allowlistResave);
