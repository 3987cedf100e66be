// Picture headers from strangers' files: reading the declared size never crashes, and a size
// it reports is one the decoder would accept or refuse cleanly.
#include <cstdint>
#include <cstdlib>

#include "client/media/picture_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = zv::media::readPictureHeader({data, size});
  if (h && (h->width <= 0 || h->height <= 0)) std::abort();
  if (h && !zv::media::sniffPictureFormat({data, size})) std::abort();
  return 0;
}
