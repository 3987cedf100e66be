// Encoding small pictures for the conversation's previews: JPEG (libjpeg-turbo) for opaque
// pictures, PNG (libpng, default settings) for pictures with transparency. Any thread.
#pragma once

#include <string>

#include "client/media/box_scale.h"
#include "core/base/result.h"

namespace zv::media {

// Baseline JPEG of the colour (alpha is dropped), 4:2:0, at the given quality (1..100).
Result<std::string> encodeJpeg(const RgbaPicture& picture, int quality);

// 8-bit RGBA PNG, not interlaced, zlib's default compression.
Result<std::string> encodePng(const RgbaPicture& picture);

}  // namespace zv::media
