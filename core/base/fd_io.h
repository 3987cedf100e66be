// Writes to a file descriptor. writeAllFd writes a whole buffer: short writes continue where
// they stopped and EINTR is retried; a write that takes no bytes reads as EIO. Errors carry
// the system's text without context (callers wrap them with what they were writing).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/result.h"

namespace zv {

Status writeAllFd(int fd, std::string_view bytes);
Status writeAllFd(int fd, std::span<const std::uint8_t> bytes);

// Long sequential writes, where the system offers it (Linux): startWriteback asks for a
// range of a file to go to the disk now, without waiting for it (a busy disk's full queue may
// hold it up briefly); settleAndForget waits until a
// range is on the disk and lets its cached pages go. A writer that calls them for what it
// wrote a while ago keeps a large file from filling the page cache: the memory of its early
// part is freed and reused for the later writes. Write errors of the file (a failing disk, a
// full one) come back as from a write. A descriptor that cannot be written back this way (a
// pipe, a character device) and a system without these calls give kUnsupported.
Status startWriteback(int fd, std::uint64_t offset, std::uint64_t length);
Status settleAndForget(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace zv
