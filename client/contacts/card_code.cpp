/*
 * Cleans up contact codes that people type and builds new ones from an e-mail prefix and random
 * bytes. Typed text passes through normalizeCardCode, either directly or after cleanTypedCardCode
 * has cut away label and punctuation. New codes take their bytes from the RandomSource passed in,
 * whose errors reach the caller unchanged.
 */
#include "client/contacts/card_code.h"

#include <sodium.h>

#include <vector>

#include "client/access/pasted_code.h"
#include "core/text/space.h"

namespace zv::contacts {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool inAlphabet(char c) { return kCardAlphabet.find(c) != std::string_view::npos; }

}  // namespace

RandomSource secureRandom() {
  return [](std::span<std::uint8_t> out) -> Status {
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure.
    if (sodium_init() < 0) return makeError("the secure random source could not start");
    randombytes_buf(out.data(), out.size());
    return {};
  };
}

std::string normalizeCardCode(std::string_view typed) {
  std::string out;
  for (char c : text::trimSpace(typed)) {
    if (c == '-' || c == ' ' || c == '_') continue;
    out.push_back(lowerAscii(c));
  }
  return out;
}

std::string cleanTypedCardCode(std::string_view pasted) {
  const std::string rest = access::stripCodeLabel(text::trimSpace(pasted));
  return normalizeCardCode(text::trimBytes(text::trimSpace(rest), ",;.\"'"));
}

std::string cardPrefix(std::string_view email) {
  std::string out;
  for (char c : text::trimSpace(email)) {
    c = lowerAscii(c);
    if (c == '@') break;
    if (!inAlphabet(c)) continue;
    out.push_back(c);
    if (out.size() == 3) break;
  }
  return out;
}

Result<std::string> randomCardChars(int n, const RandomSource& random) {
  if (n < 1) return std::string();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
  if (auto st = random(bytes); !st) return std::move(st).error();
  std::string out;
  // The alphabet has 32 characters, so masking to 0..31 stays in range and favours none: 58 & 31
  // is 26, which is "2".
  for (auto b : bytes) out.push_back(kCardAlphabet[b & 31]);
  return out;
}

Result<std::string> newCardCode(std::string_view email, const RandomSource& random) {
  std::string code = cardPrefix(email);
  // The prefix has at most three characters, which leaves six to nine random ones.
  auto tail = randomCardChars(int(kCardLength - code.size()), random);
  if (!tail) return std::move(tail).error();
  return code + *tail;
}

}  // namespace zv::contacts
