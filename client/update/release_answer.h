// A relay's answer on "/halvik/release/1.0.0", taken as its bytes arrive: one JSON header
// ({"size", "sha256", "error"}); unless it carries an error, one optional line feed and then
// the release file compressed with gzip up to the end of the stream (several gzip members
// follow one another as one file). The bytes are never held whole: decompressed pieces go to
// the body hook as they come.
//
// Errors carry the stage they belong to, as the relay downloader reports them:
//   "decode header: ..."  the header is not one JSON object (or over 64 KiB, or missing)
//   "relay: <text>"       the relay refused
//   "gzip open: ..."      the body does not start as gzip
//   "stream body: ..."    the gzip data is damaged or cut, the file is over the size bound,
//                         or the body hook failed
// and the body-start hook's own error, unchanged. Once failed, every call returns the error.
// One reader per answer; not thread-safe.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/base/result.h"
#include "core/json/value_scanner.h"
#include "core/wire/peer_records.h"

namespace zv::update {

inline constexpr std::size_t kMaxReleaseHeaderBytes = 64 * 1024;
// A release larger than this is refused rather than written out.
inline constexpr std::uint64_t kMaxReleaseFileBytes = std::uint64_t{1} << 30;

class ReleaseAnswer {
 public:
  struct Hooks {
    // The header arrived and carries no error.
    std::function<void(const wire::ReleaseResp&)> header;
    // The gzip header was read: the file can be made. Its error is returned unchanged.
    std::function<Status()> bodyStart;
    // Decompressed bytes of the file, in order.
    std::function<Status(std::span<const std::uint8_t>)> body;
  };

  explicit ReleaseAnswer(Hooks hooks, std::uint64_t maxFileBytes = kMaxReleaseFileBytes);
  ~ReleaseAnswer();
  ReleaseAnswer(const ReleaseAnswer&) = delete;
  ReleaseAnswer& operator=(const ReleaseAnswer&) = delete;

  // The next bytes of the stream.
  Status feed(std::span<const std::uint8_t> bytes);
  // The end of the stream: succeeds when a complete file arrived.
  Status finish();
  // A failure to read the stream, given the context of the stage it happened in.
  Error streamError(Error e) const;

  std::uint64_t fileBytes() const { return fileBytes_; }

 private:
  enum class Stage { kHeader, kNewline, kGzip, kBetweenMembers, kFailed };

  Status fail(Error e);
  Status takeHeader();
  Status inflateSome(std::span<const std::uint8_t> in);
  const char* stagePrefix() const;

  Hooks hooks_;
  const std::uint64_t maxFileBytes_;
  Stage stage_ = Stage::kHeader;
  std::optional<Error> failed_;
  json::ValueScanner scanner_{kMaxReleaseHeaderBytes, false};
  z_stream z_{};
  gz_header gzHead_{};
  bool zOpen_ = false;
  bool bodyStarted_ = false;
  std::uint64_t fileBytes_ = 0;
};

}  // namespace zv::update
