// Chat line ids: 16 bytes from the secure random source in unpadded URL-safe base64, 22
// characters. When the random source fails, "t" followed by the Unix time in nanoseconds in
// base 36. Any thread may call these.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/base/clock.h"

namespace zv::chat {

// Fills the bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's secure random source.
bool secureRandom(std::span<std::uint8_t> out);

std::string newChatLineID(const RandomSource& random, WallTime now);

}  // namespace zv::chat
