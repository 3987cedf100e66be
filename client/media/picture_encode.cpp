/*
 * Turns an RGBA picture into JPEG or PNG bytes in memory. Each public function sets up a job, lets
 * a run function drive the C library, and afterwards turns the job into either the bytes or an
 * error text. Library errors arrive through callbacks that store a message in the job and jump
 * back to the run function, which destroys the library's state and returns false.
 */
#include "client/media/picture_encode.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <cstdlib>
#include <vector>

namespace zv::media {
namespace {

// Errors of the libraries jump back into the run functions below, which keep no objects
// with destructors across a library call; what must outlive a jump lives in the job.

struct JpegOut {
  struct ErrorMgr {
    // Must stay the first member: jpegOutError gets a pointer to this part and casts it to the
    // whole ErrorMgr.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
  } err{};
  jpeg_compress_struct cinfo{};
  unsigned char* mem = nullptr;  // jpeg_mem_dest's buffer, freed with free()
  unsigned long size = 0;
  std::vector<JSAMPLE> row;
};

// libjpeg does not expect error_exit to return, and its default ends the process. The text is
// formatted before the jump, while the codec's state is still there.
[[noreturn]] void jpegOutError(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegOut::ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

bool runJpegOut(JpegOut& j, const RgbaPicture& p, int quality) {
  j_compress_ptr c = &j.cinfo;
  // The error manager goes in before jpeg_create_compress, which can already report errors.
  c->err = jpeg_std_error(&j.err.pub);
  j.err.pub.error_exit = jpegOutError;
  if (setjmp(j.err.jump)) {
    jpeg_destroy_compress(c);
    return false;
  }
  jpeg_create_compress(c);
  jpeg_mem_dest(c, &j.mem, &j.size);
  c->image_width = static_cast<JDIMENSION>(p.width);
  c->image_height = static_cast<JDIMENSION>(p.height);
  c->input_components = 3;
  c->in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; the quality comes after,
  // because the defaults would overwrite its tables.
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  jpeg_start_compress(c, TRUE);
  JSAMPROW rows[1] = {j.row.data()};
  while (c->next_scanline < c->image_height) {
    const std::uint8_t* src = &p.pixels[static_cast<std::size_t>(c->next_scanline) * p.width * 4];
    for (int x = 0; x < p.width; ++x) {
      j.row[x * 3] = src[x * 4];
      j.row[x * 3 + 1] = src[x * 4 + 1];
      j.row[x * 3 + 2] = src[x * 4 + 2];
    }
    jpeg_write_scanlines(c, rows, 1);
  }
  jpeg_finish_compress(c);
  jpeg_destroy_compress(c);
  return true;
}

struct PngOut {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string bytes;
  char message[256] = {};
};

[[noreturn]] void pngOutError(png_structp png, png_const_charp msg) {
  auto* j = static_cast<PngOut*>(png_get_error_ptr(png));
  std::snprintf(j->message, sizeof j->message, "%s", msg);
  png_longjmp(png, 1);
}

void pngOutWarning(png_structp, png_const_charp) {}

void pngOutWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngOut*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), n);
}

// With a null flush callback libpng would fall back to its own, which treats the io pointer as a
// FILE.
void pngOutFlush(png_structp) {}

bool runPngOut(PngOut& j, const RgbaPicture& p) {
  j.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &j, pngOutError, pngOutWarning);
  if (!j.png) return false;
  j.info = png_create_info_struct(j.png);
  // A null info skips setjmp and leaves the message empty, which encodePng reports as "out of
  // memory".
  if (!j.info || setjmp(png_jmpbuf(j.png))) {
    png_destroy_write_struct(&j.png, &j.info);
    return false;
  }
  png_set_write_fn(j.png, &j, pngOutWrite, pngOutFlush);
  png_set_IHDR(j.png, j.info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height),
               8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(j.png, j.info);
  for (int y = 0; y < p.height; ++y) {
    png_write_row(j.png, &p.pixels[static_cast<std::size_t>(y) * p.width * 4]);
  }
  png_write_end(j.png, nullptr);
  png_destroy_write_struct(&j.png, &j.info);
  return true;
}

}  // namespace

Result<std::string> encodeJpeg(const RgbaPicture& picture, int quality) {
  JpegOut job;
  job.row.resize(static_cast<std::size_t>(picture.width) * 3);
  const bool ok = runJpegOut(job, picture, quality);
  std::string out;
  // The bytes are copied out before the library's buffer is freed.
  if (ok) out.assign(reinterpret_cast<const char*>(job.mem), job.size);
  std::free(job.mem);
  if (!ok) return makeError("encode jpeg: " + std::string(job.err.message));
  return out;
}

Result<std::string> encodePng(const RgbaPicture& picture) {
  PngOut job;
  if (!runPngOut(job, picture)) {
    return makeError("encode png: " + std::string(job.message[0] ? job.message : "out of memory"));
  }
  return std::move(job.bytes);
}

}  // namespace zv::media
