/*
 * Turns a password into a stored argon2id record and checks passwords against such records.
 * NewSecret applies CheckPassword and then calls hashPassword, which itself takes any text.
 * Hashing and Secret::Verify both run through derive, which holds a place in one process-wide
 * semaphore during the costly step. Each record carries its own salt and cost settings, so older
 * records can still be checked after the defaults for new ones change, within the limits Verify
 * sets.
 */
#include "client/admin/secret.h"

#include <argon2.h>
#include <fmt/format.h>
#include <sodium.h>

#include <semaphore>
#include <vector>

#include "client/admin/config.h"
#include "core/json/record.h"

namespace zv::admin {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

// Bounds the memory the derivations take together.
std::counting_semaphore<kMaxDerivations>& derivations() {
  // One object for the whole process, made on first use. With two places at 64 MiB each,
  // derivations take at most about 128 MiB together.
  static std::counting_semaphore<kMaxDerivations> s(kMaxDerivations);
  return s;
}

std::string toB64(const std::vector<unsigned char>& bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  // The length from libsodium includes a final zero byte, which is cut off here: 16 bytes need 23
  // places and leave 22 characters.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::vector<unsigned char>> fromB64(std::string_view text) {
  // Decoded bytes are never more than the characters they came from, so this size is enough; it is
  // cut to the real length below.
  std::vector<unsigned char> out(text.size());
  std::size_t n = 0;
  // With no end pointer given, libsodium fails unless the whole text is read, so characters after
  // the valid part make the record unreadable.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// One argon2id derivation, waiting for a free turn.
bool derive(std::string_view password, const std::vector<unsigned char>& salt, std::uint32_t t,
            std::uint32_t m, std::uint32_t p, std::vector<unsigned char>& key) {
  // Blocks the calling thread until a place is free. The length of `key` on entry sets how many
  // bytes are derived.
  derivations().acquire();
  const int rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  derivations().release();
  return rc == ARGON2_OK;
}

}  // namespace

ZV_RECORD_FIELDS(Secret) {
  // These names are the stored format: a changed one would no longer match records already
  // written.
  v("algo", r.Algo, json::kAlways);
  v("salt", r.Salt, json::kAlways);
  v("hash", r.Hash, json::kAlways);
  v("set", r.Set, json::kAlways);
  v("t", r.Time, json::kAlways);
  v("m", r.Memory, json::kAlways);
  v("p", r.Threads, json::kAlways);
}
ZV_JSON_RECORD_IMPL(Secret)

Status CheckPassword(std::string_view password) {
  const int n = charCount(password);
  if (n < kMinPasswordLength) {
    return makeError(Errc::kInvalid, fmt::format("the management password is {} characters; use "
                                                 "at least {}",
                                                 n, kMinPasswordLength));
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
                                   c == '\f'; };
  // The length check above guarantees at least one byte, which front() and back() need.
  if (blank(password.front()) || blank(password.back())) {
    return makeError(Errc::kInvalid,
                     "the password starts or ends with a space, which is almost always a paste "
                     "accident");
  }
  return {};
}

Result<Secret> hashPassword(std::string_view password, WallTime now) {
  // Must come before randombytes_buf. A result of 1 only means the library was already set up, so
  // just negative values are failures.
  if (sodium_init() < 0) return makeError(Errc::kIo, "the random source is not available");
  std::vector<unsigned char> salt(kSaltBytes), key(kKeyBytes);
  randombytes_buf(salt.data(), salt.size());
  if (!derive(password, salt, kArgonTime, kArgonMemoryKiB, kArgonLanes, key)) {
    return makeError(Errc::kIo, "argon2id failed");
  }
  Secret s;
  s.Algo = "argon2id";
  s.Salt = toB64(salt);
  s.Hash = toB64(key);
  s.Set = unixSeconds(now);
  s.Time = kArgonTime;
  s.Memory = kArgonMemoryKiB;
  s.Threads = kArgonLanes;
  sodium_memzero(key.data(), key.size());
  return s;
}

Result<Secret> NewSecret(std::string_view password, WallTime now) {
  if (auto st = CheckPassword(password); !st) return st.error();
  return hashPassword(password, now);
}

bool Secret::Verify(std::string_view password) const {
  if (Algo != "argon2id" || password.empty()) return false;
  auto salt = fromB64(Salt);
  auto want = fromB64(Hash);
  if (!salt || !want || want->empty()) return false;
  std::uint32_t t = Time, m = Memory, p = Threads;
  // One zero replaces all three values, not just the missing one: t = 0 with m = 1024 and p = 2 is
  // read as 1, 65536 and 4.
  if (t == 0 || m == 0 || p == 0) {
    t = kArgonTime;
    m = kArgonMemoryKiB;
    p = kArgonLanes;
  }
  // Cost parameters come from a stored file: bound them so a damaged record cannot ask for
  // more memory than a new one uses.
  if (t > 16 || m > kArgonMemoryKiB || p > 16) return false;
  // The stored hash sets the output length, so both sides of the comparison below have the same
  // size.
  std::vector<unsigned char> got(want->size());
  if (!derive(password, *salt, t, m, p, got)) return false;
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of the key matched.
  const bool same = sodium_memcmp(got.data(), want->data(), got.size()) == 0;
  sodium_memzero(got.data(), got.size());
  return same;
}

}  // namespace zv::admin
