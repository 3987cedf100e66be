// How rates and sizes are shown to people: in logs, transfer rows and the user interface.
// Units are binary (1 KiB = 1,024 bytes, 1 MiB = 1,048,576 bytes). Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace zv::text {

// A rate in MiB/s: "-" for 0 or less, "512 KiB/s" below 1 MiB/s, else "12.34 MiB/s".
std::string Rate(double mibPerSecond);

// A byte count: "0 B" for 0 or less, "900 B", "1.5 KiB", "12.0 MiB", "3.25 GiB".
std::string DataSize(std::int64_t bytes);

}  // namespace zv::text
