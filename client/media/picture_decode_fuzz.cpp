// Whole pictures from strangers' files through the decoders and the box scaler: errors are
// values, never crashes, and the result has the size the caller chose.
#include <cstdint>
#include <cstdlib>

#include "client/media/picture_decode.h"
#include "client/media/thumbs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::media;
  // Small targets keep each run quick; the first byte varies them.
  const int side = size > 0 ? 1 + data[0] % 64 : 1;
  MemorySource src({data, size});
  PictureSize asked{};
  auto d = decodePictureScaled(src, [&](PictureSize s) {
    asked = {std::min(s.width, side), std::min(s.height, side)};
    return asked;
  });
  if (d) {
    if (d->picture.width != asked.width || d->picture.height != asked.height) std::abort();
    if (d->picture.pixels.size() != static_cast<std::size_t>(asked.width) * asked.height * 4) {
      std::abort();
    }
  }
  return 0;
}
