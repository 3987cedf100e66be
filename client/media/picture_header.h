// The size a picture declares in its first bytes, read without decoding any pixel: JPEG
// (the first frame header), PNG (IHDR) and GIF (the logical screen). The format is told by
// the bytes, not by the file's name. Pure functions of bytes; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/base/result.h"

namespace zv::media {

enum class PictureFormat { kJpeg, kPng, kGif };

struct PictureHeader {
  PictureFormat format;
  int width = 0;
  int height = 0;
};

// The format whose signature the bytes start with.
std::optional<PictureFormat> sniffPictureFormat(std::span<const std::uint8_t> head);

// Errors: "unknown picture format", "damaged picture header" (also for bytes that end
// before the size), "empty picture" for a declared width or height of 0.
Result<PictureHeader> readPictureHeader(std::span<const std::uint8_t> bytes);

}  // namespace zv::media
