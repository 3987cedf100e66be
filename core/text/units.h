// Display texts that log lines and answers share: sizes, rates and fall-backs.
//
//   DataSize(1536)                 "1.5 KiB"
//   Rate(MiBPerSecond(n, d))       "512 KiB/s", "1.00 MiB/s" or "-"
//   FirstNonEmpty({a, b, "?"})     the first text that is not blank
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zv::text {

// "0 B" for 0 or less; "%d B" below 1 KiB; "%.1f KiB" and "%.1f MiB" below the next unit;
// "%.2f GiB" from 1 GiB on.
std::string DataSize(std::int64_t bytes);
// "-" for 0 or less; "%.0f KiB/s" below 1 MiB/s; "%.2f MiB/s" from there on.
std::string Rate(double mibPerSecond);
// MiB per second of `bytes` over `d`; 0 for a duration below 1 ns.
double MiBPerSecond(std::int64_t bytes, std::chrono::nanoseconds d);
// The first text whose trimmed form is not empty, as it was given; empty when none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace zv::text
