// Moving a body from a source to a sink through one 1 MiB buffer with progress reports:
// pushed files into their part file, a browser upload into its staging file, shared-folder
// uploads. Sources and sinks are small coroutine interfaces so that a libp2p stream, a file
// and an HTTP body reader fit behind them.
//
// The copy runs on the calling coroutine. With a size, a reading and a writing coroutine of
// the caller's executor pass four 1 MiB buffers between them: the reader fills free ones in
// turn while the writer writes the filled ones in order, one right after the other (on a
// multi-threaded pool the two run at the same time, so a slow disk and the network overlap).
// A source and a sink must therefore allow one readSome and one write at the same time;
// writes come one after the other, in order. Progress reports run on the reading side. Files
// are written with plain system calls on a pool thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/partfile/partfile.h"
#include "libp2p/net/stream.h"

namespace zv::files {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into buf (not empty); 0 is the end of the input.
  virtual libp2p::Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of the bytes or fails.
  virtual libp2p::Task<Status> write(std::span<const std::uint8_t> bytes) = 0;
};

// Reads a libp2p stream.
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(libp2p::Stream& s) : s_(s) {}
  libp2p::Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override;

 private:
  libp2p::Stream& s_;
};

// Writes to a file descriptor the caller owns, from `at`, the file position the first byte
// lands at. With a digest, every byte written also goes into it, in order, after the write
// succeeded.
//
// A long file is written behind: once 16 MiB went in, every 8 MiB written is handed to the
// disk at once, and what lies more than 32 MiB behind that is waited for and dropped from the
// page cache. A large reception then takes no more than about 40 MiB of cache instead of
// pushing out what the rest of the machine had cached, and its later writes reuse the memory
// just freed. Once that much is in flight, the writes go at the disk's speed. Files below
// 16 MiB are left to the system. A write error the disk reports for an earlier range fails
// the write that learns of it.
class FileSink final : public ByteSink {
 public:
  FileSink(int fd, std::uint64_t at, partfile::Xxh64* digest = nullptr)
      : fd_(fd), digest_(digest), written_(at), handed_(at), dropped_(at), start_(at) {}
  libp2p::Task<Status> write(std::span<const std::uint8_t> bytes) override;

 private:
  Status writeBehind();

  int fd_;
  partfile::Xxh64* digest_;
  // File positions: the end of what was written, of what went to the disk, of what left the
  // cache, and where this sink began.
  std::uint64_t written_, handed_, dropped_;
  const std::uint64_t start_;
  bool behind_ = true;  // false once the file turned out not to allow it
};

using Progress = std::function<void(std::uint64_t bytes)>;

struct CopyResult {
  std::uint64_t copied = 0;  // bytes written to the sink
  Status status;             // the failure, when there was one
};

// Copies `size` bytes (size >= 0), or everything up to the end of the source (size < 0, one
// buffer, reads and writes in turn).
// Bytes are counted as they arrive and reported to `progress` (may be empty) once 64 KiB have
// gathered or 100 ms have passed since the last report (since the call began, for the first),
// and once more at the end after the last write. With a size, each chunk of up to 1 MiB is
// read whole and written in one write, and a source that ends early fails "unexpected EOF".
// Read and write errors are returned unchanged with the bytes written before them.
// `progress` is taken by value: the task may start after the caller's expression ended.
libp2p::Task<CopyResult> CopyWithProgress(ByteSink& dst, ByteSource& src, std::int64_t size,
                                          Progress progress, const Clock& clock);

}  // namespace zv::files
