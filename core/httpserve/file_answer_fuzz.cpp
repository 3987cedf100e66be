// Request headers from anyone: the answer must stay inside the file and never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/httpserve/file_answer.h"
#include "core/httpserve/local_request.h"

// Splits the input into five fields; when the input runs out, the remaining fields are empty,
// which reads as absent headers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::httpserve;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fields separated by '\n': range, if-range, if-modified-since, if-unmodified-since, size.
  std::string_view f[5];
  for (auto& x : f) {
    const auto nl = in.find('\n');
    x = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  // The size comes from the length of the last field, not its digits: 3 bytes give 2931, and an
  // empty field gives an empty file.
  const std::int64_t fileSize = static_cast<std::int64_t>(f[4].size()) * 977;
  const FileFacts file{.size = fileSize, .modified = std::chrono::system_clock::from_time_t(1e9)};
  for (std::string_view method : {"GET", "HEAD"}) {
    const FileAnswer a = answerFile({.method = method,
                                     .range = f[0],
                                     .ifRange = f[1],
                                     .ifUnmodifiedSince = f[3],
                                     .ifModifiedSince = f[2]},
                                    file);
    // Holds for each status, since answers without a body leave offset and length at 0.
    if (a.offset < 0 || a.length < 0 || a.offset + a.length > fileSize) std::abort();
    // HEAD may keep a nonzero offset from a range, but must never ask for bytes to be sent.
    if (method == "HEAD" && a.length != 0) std::abort();
  }
  (void)parseHttpDate(f[0]);
  (void)requestIsLocal(f[0], false);
  return 0;
}
