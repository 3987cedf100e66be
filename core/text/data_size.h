// Byte counts for people, in powers of 1,024: "0 B" (0 or less), "512 B", "1.5 KiB",
// "12.0 MiB", "1.25 GiB" (two decimals from GiB on). Used in log lines and messages.
#pragma once

#include <cstdint>
#include <string>

namespace zv::text {

std::string DataSize(std::int64_t bytes);

}  // namespace zv::text
