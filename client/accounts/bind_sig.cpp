/*
 * Signs and checks the claim that ties a machine to an account. signBind and verifyMachineRow both
 * build the signed text with bindSignedBytes, so the two sides agree byte for byte. Signature and
 * public key travel as base64 text inside a JSON row. Checking goes from the cheap field tests to
 * the key, then to the peer id, and last to the signature; a failure at any step gives false.
 */
#include "client/accounts/bind_sig.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/text/space.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/bytes.h"

namespace zv::accounts {
namespace {

std::string rowTextAt(const json::Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "sig_at" as whole seconds; 0 when missing or not a whole number.
std::int64_t signedAt(const json::Json& row) {
  auto it = row.find("sig_at");
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Casting a double outside the int64 range is undefined, so the bounds sit just under 2^63,
    // about 9.22e18. NaN fails both comparisons and gives 0.
    return v >= -9.2e18 && v <= 9.2e18 ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole string must be digits with an optional minus sign: "12x" stops early and gives 0.
    return ec == std::errc() && end == s.data() + s.size() ? v : 0;
  }
  return 0;
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 8 + 1. The resize below cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > (1u << 20)) {
    return makeError(Errc::kInvalid, "not standard base64");
  }
  // EVP_DecodeBlock skips surrounding white space by itself; this check refuses such text first.
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') {
      return makeError(Errc::kInvalid, "not standard base64");
    }
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return makeError(Errc::kInvalid, "not standard base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, and taking off 2
  // leaves the single byte "M".
  std::size_t pad = 0;
  if (text.ends_with("==")) {
    pad = 2;
  } else if (text.ends_with("=")) {
    pad = 1;
  }
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string normaliseEmail(std::string_view email) {
  std::string out(text::trimSpace(email));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string bindSignedBytes(std::string_view peer, std::string_view email, std::string_view host,
                            std::string_view role, std::int64_t at) {
  return fmt::format("halvik-bind|v1|{}|{}|{}|{}|{}", peer, normaliseEmail(email), host, role, at);
}

// Returns the signature first and the public key second, both base64. Both are empty when there is
// no key or signing fails, so callers get no separate error.
std::pair<std::string, std::string> signBind(const libp2p::PrivateKey* key, std::string_view peer,
                                             std::string_view email, std::string_view host,
                                             std::int64_t at, std::string_view role) {
  if (key == nullptr || key->empty()) return {};
  const std::string text = bindSignedBytes(peer, email, host, role, at);
  auto sig = key->sign(libp2p::asBytes(text));
  if (!sig) return {};
  return {base64(*sig), base64(key->publicKey().marshal())};
}

bool verifyMachineRow(const json::Json& row, std::string_view email) {
  if (!row.is_object()) return false;
  const std::string peer = rowTextAt(row, "peer"), sig = rowTextAt(row, "sig"),
                    pub = rowTextAt(row, "sig_pub");
  if (peer.empty() || sig.empty() || pub.empty()) return false;
  const std::int64_t at = signedAt(row);
  // signedAt uses 0 for a missing or unreadable time, so a row dated 0 is refused too.
  if (at == 0) return false;
  auto pubBytes = unbase64(pub);
  if (!pubBytes) return false;
  auto key = libp2p::PublicKey::unmarshal(*pubBytes);
  if (!key) return false;
  auto id = libp2p::PeerId::parse(peer);
  // The key comes from the row itself, so it counts only if the peer id derived from it is the
  // row's own; otherwise a signature by any key would pass.
  if (!id || !(*id == libp2p::PeerId::fromPublicKey(*key))) return false;
  auto sigBytes = unbase64(sig);
  if (!sigBytes) return false;
  std::string role = rowTextAt(row, "role");
  // A row without a role is checked as "listener", so it verifies only if that word was signed.
  if (role.empty()) role = "listener";
  // The email is the caller's, not the row's: a row signed for another account gives different
  // bytes and fails.
  const std::string text = bindSignedBytes(peer, email, rowTextAt(row, "host"), role, at);
  return key->verify(libp2p::asBytes(text), *sigBytes).ok();
}

}  // namespace zv::accounts
