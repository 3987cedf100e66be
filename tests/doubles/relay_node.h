// The answering protocols of a test relay, added to a libp2p host:
// - "/halvik/speedtest/1.0.0": 9-byte header (mode, count); mode 1 reads `count` bytes and
//   acknowledges the count, mode 2 sends `count` zero bytes; several tests per stream;
// - "/halvik/speedtest/2.0.0": timed tests in length-prefixed frames (request, agreement,
//   frames, and after an upload the measured result), at most 15 s and 512 MiB a test;
//   both answered by the program's own speed-test wire code;
// - "/halvik/release/1.0.0": one JSON request line naming a file of the releases folder;
//   the answer is a JSON value and a line feed, then the file compressed with gzip. Names
//   are plain file names; anything with a path separator or a leading dot is refused.
// Every stream is journalled under the role "relay". Switches of the release answer:
// "release_error" (a text) refuses every request with that text; "release_wrong_body": true
// sends the file followed by kTampered under the file's own digest; "release_no_newline":
// true leaves out the line feed between the answer and the gzip data.
#pragma once

#include <chrono>
#include <string>

#include "libp2p/host/host.h"
#include "tests/doubles/switches.h"

namespace zv::doubles {

inline constexpr std::string_view kSpeedtestV1 = "/halvik/speedtest/1.0.0";
inline constexpr std::string_view kSpeedtestV2 = "/halvik/speedtest/2.0.0";
inline constexpr std::string_view kReleaseProtocol = "/halvik/release/1.0.0";
inline constexpr std::string_view kTampered = "tampered";

struct RelayOptions {
  std::string releasesDir;  // "" refuses every release request
  std::chrono::milliseconds maxTestDuration{15000};
  std::uint64_t byteCap = 512ull << 20;
};

void serveRelayProtocols(const libp2p::HostPtr& host, RelayOptions opts, Switches& switches,
                         Journal& journal);

// gzip of a whole buffer.
Result<std::string> gzip(std::string_view data);

}  // namespace zv::doubles
