// Helpers that resumable transfers share to decide whether a partial file still belongs to
// the same source: the XXH64 digest (seed 0) as 16 lower-case hex digits, the digest of a
// file's first bytes, and a side record "<partial path>.meta" noting the finished file's size
// and modification time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::partfile {

// A running XXH64 digest with seed 0. Not copyable; one thread at a time.
class Xxh64 {
 public:
  Xxh64();
  ~Xxh64();
  Xxh64(const Xxh64&) = delete;
  Xxh64& operator=(const Xxh64&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  std::uint64_t digest() const;  // the current value; the digest goes on
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest's current value as exactly 16 lower-case hex digits.
std::string HashHex(const Xxh64& h);

// Feeds exactly the first n bytes of the file into h and returns HashHex(h). A file shorter
// than n fails with "EOF" (or "unexpected EOF"); open and read errors are returned.
Result<std::string> HashFilePrefix(const std::string& path, std::uint64_t n, Xxh64& h);

struct PartMeta {
  std::int64_t size = 0;     // "size": bytes of the finished file
  std::int64_t modTime = 0;  // "mod_time": its modification time, unix seconds
};
ZV_JSON_RECORD(PartMeta);

// Writes "<path>.meta" (mode 0644), replacing an old one; a plain write, not the atomic one.
Status WritePartMeta(const std::string& partPath, const PartMeta& meta);

struct FoundMeta {
  PartMeta meta;
  bool found = false;  // false for a missing, unreadable or malformed side file
};
// A side file over 64 KiB is not one of ours and counts as malformed.
FoundMeta ReadPartMeta(const std::string& partPath);
// The side file's text decoded; what ReadPartMeta does after reading.
FoundMeta ParsePartMeta(std::string_view text);

}  // namespace zv::partfile
