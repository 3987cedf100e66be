// Writes a whole buffer to a file descriptor: short writes continue where they stopped and
// EINTR is retried. Errors carry the system's text without context (callers wrap them with
// what they were writing); a write that takes no bytes reads as EIO.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/result.h"

namespace zv {

Status writeAllFd(int fd, std::string_view bytes);
Status writeAllFd(int fd, std::span<const std::uint8_t> bytes);

}  // namespace zv
