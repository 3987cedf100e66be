// A small byte-stream interface, so that framing and record code works the same over a libp2p
// stream, a pipe or memory, and can be tested and fuzzed without sockets. An adapter for an
// asynchronous stream reads and writes into these from its own coroutine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv::wire {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<std::size_t> readSome(std::span<std::uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all bytes or fails.
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

// Fills buf completely. An end of stream before the first byte is "EOF", after some bytes
// "unexpected EOF" (both kind kClosed).
Status readFull(ByteReader& r, std::span<std::uint8_t> buf);

// Reads from memory.
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  // The reader only views its bytes: a temporary string would be gone before the first read.
  explicit MemoryReader(std::string&&) = delete;
  Result<std::size_t> readSome(std::span<std::uint8_t> buf) override;
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

// Appends to a string.
class StringWriter : public ByteWriter {
 public:
  Status write(std::span<const std::uint8_t> bytes) override;
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Reads from and writes to a file descriptor the caller owns (a pipe, standard input).
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> readSome(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

}  // namespace zv::wire
