// Contact codes: nine characters of "abcdefghijklmnopqrstuvwxyz234567" (so 0, 1, 8 and 9 never
// occur). A code may open with up to three characters taken from the account e-mail; the rest
// is random. Typed codes are normalised before any use: trimmed, lower-cased, and every "-",
// " " and "_" removed, so "ABC-DEF GHI" names "abcdefghi". Pure functions; any thread may call
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv::contacts {

inline constexpr std::string_view kCardAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
inline constexpr std::size_t kCardLength = 9;

// Fills bytes from a random source; the default is the secure one.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;
RandomSource secureRandom();

std::string normalizeCardCode(std::string_view typed);

// A code as a person pasted or typed it: the pasted-code clean-up's label ("Code:",
// "邀请码：") and punctuation go, then the code is normalised. Blanks inside the code are
// kept long enough to be removed, so "Code: ABC DEF GHI." names "abcdefghi".
std::string cleanTypedCardCode(std::string_view pasted);

// The first three characters of the e-mail's part before "@" that are in the alphabet.
std::string cardPrefix(std::string_view email);

// n characters of the alphabet, each from the low five bits of a random byte; "" for n < 1.
Result<std::string> randomCardChars(int n, const RandomSource& random);

// cardPrefix(email) followed by random characters up to nine.
Result<std::string> newCardCode(std::string_view email, const RandomSource& random);

}  // namespace zv::contacts
