/*
 * Decodes a JPEG, a PNG or a GIF's first frame into a picture of a size the caller chooses.
 * decodePictureScaled peeks at the first bytes to pick a decoder, then gives it a source that
 * replays those bytes. Each decoder checks the declared size, asks the caller's function for a
 * target, and feeds rows to a BoxScaler, whose finish() gives the result. libjpeg and libpng leave
 * on failure by a long jump, so their state sits in job structs outside the function jumped to;
 * giflib returns error codes, so its decoder uses ordinary C++ cleanup.
 */
#include "client/media/picture_decode.h"

#include <unistd.h>

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "client/media/picture_header.h"

namespace zv::media {

Result<std::size_t> MemorySource::read(std::uint8_t* buf, std::size_t n) {
  n = std::min(n, rest_.size());
  std::memcpy(buf, rest_.data(), n);
  // Once the bytes are used up, n is cut to 0 above, which is the answer for the end.
  rest_ = rest_.subspan(n);
  return n;
}

Result<std::size_t> FdSource::read(std::uint8_t* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A read interrupted by a signal is tried again. Short reads are passed on as they are, so a
    // caller must not take a small count for the end; only 0 means that.
    if (errno != EINTR) return errnoError(errno, "read picture");
  }
}

namespace {

// Gives back the bytes read to tell the format before the rest of the source.
class PeekedSource final : public ByteSource {
 public:
  explicit PeekedSource(ByteSource& inner) : inner_(inner) {}

  Result<std::span<const std::uint8_t>> peek(std::size_t n) {
    // The inner source may give fewer bytes than asked, so this goes on until n bytes, the
    // buffer's 16 or the end. The span returned can therefore be shorter than n.
    while (have_ < n && have_ < head_.size()) {
      auto got = inner_.read(head_.data() + have_, std::min(n, head_.size()) - have_);
      if (!got) return std::move(got).error();
      if (*got == 0) break;
      have_ += *got;
    }
    return std::span<const std::uint8_t>(head_.data(), have_);
  }
  Result<std::size_t> read(std::uint8_t* buf, std::size_t n) override {
    if (pos_ < have_) {
      // Peeked bytes and fresh ones are not joined in one call: after peek(8), a read of 65536
      // returns just those 8, and the next call goes to the inner source.
      n = std::min(n, have_ - pos_);
      std::memcpy(buf, head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return inner_.read(buf, n);
  }

 private:
  ByteSource& inner_;
  std::array<std::uint8_t, 16> head_{};
  std::size_t have_ = 0, pos_ = 0;
};

Error damaged(std::string_view why) {
  return makeError(Errc::kInvalid, "damaged picture: " + std::string(why));
}

Error tooLarge(std::int64_t w, std::int64_t h) {
  return makeError(Errc::kTooLarge,
                   "picture too large: " + std::to_string(w) + "x" + std::to_string(h));
}

// Checks a declared size; none when it may be decoded.
std::optional<Error> refuseSize(std::int64_t w, std::int64_t h) {
  // This check must come first, as the next one divides by h. The division stands in for w * h >
  // limit: for 20000 x 20000, 134217728 / 20000 is 6710, less than 20000, so the size is refused;
  // for 12000 x 9000 it is 14913 and the size passes.
  if (w <= 0 || h <= 0) return makeError(Errc::kInvalid, "empty picture");
  if (w > kMaxPictureSide || h > kMaxPictureSide || w > kMaxPicturePixels / h) {
    return tooLarge(w, h);
  }
  return std::nullopt;
}

// The target chosen by the caller, kept inside the source.
PictureSize clampFit(const FitFn& fit, PictureSize src) {
  PictureSize t = fit(src);
  // std::clamp needs its upper bound to be at least 1, so refuseSize must have passed src before
  // this. A fit that rounds a thin picture down to 100 x 0 becomes 100 x 1.
  t.width = std::clamp(t.width, 1, src.width);
  t.height = std::clamp(t.height, 1, src.height);
  return t;
}

// ---------------------------------------------------------------------------------------
// JPEG. libjpeg reports errors by calling error_exit, which must not return: it jumps back
// to runJpeg. Everything that must outlive such a jump lives in JpegJob, owned by the caller
// of runJpeg; runJpeg and the callbacks keep no objects with destructors across a library
// call.

// Progressive files with more scans than this are refused: each scan is a full pass over
// the picture's coefficients, and crafted files use thousands to burn time.
constexpr int kMaxJpegScans = 500;
// The library's own allocations (a progressive picture keeps all its coefficients).
constexpr long kMaxJpegMemory = 512L << 20;
constexpr std::size_t kJpegBufferSize = 64 * 1024;

// In ErrorMgr and SourceMgr, pub has to stay the first member: the library keeps pointers to pub,
// and the callbacks cast them back to the enclosing struct. The input buffer makes the job over 64
// KiB, so decodeJpeg keeps it on the heap.
struct JpegJob {
  struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
  } err{};
  struct SourceMgr {
    jpeg_source_mgr pub;
    ByteSource* source;
    bool readFailed;
    JOCTET buffer[kJpegBufferSize];
  } src{};
  jpeg_progress_mgr progress{};
  jpeg_decompress_struct cinfo{};

  const FitFn* fit = nullptr;
  PictureSize full, target;
  std::optional<Error> refused;  // a size refused before decoding
  std::optional<BoxScaler> scaler;
};

[[noreturn]] void jpegErrorExit(j_common_ptr c) {
  // The text is written into the job, where decodeJpeg still finds it after the jump and the
  // destruction of the library's state.
  auto* e = reinterpret_cast<JpegJob::ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings go by, except those that mean the data ended or broke off: the rest of such a
// picture would be made up by the library.
void jpegEmitMessage(j_common_ptr c, int level) {
  // Levels from 0 up are trace messages; warnings come with -1.
  if (level >= 0) return;
  const int code = c->err->msg_code;
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) jpegErrorExit(c);
  c->err->num_warnings++;
}

// For a multi-scan file the library reads all the scans inside jpeg_start_decompress, before the
// first row comes out. A check in the row loop of runJpeg would come too late, so it sits in this
// hook, which the library calls as it works.
void jpegProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* e = reinterpret_cast<JpegJob::ErrorMgr*>(c->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(e->jump, 1);
  }
}

void jpegInitSource(j_decompress_ptr) {}

boolean jpegFillInput(j_decompress_ptr c) {
  auto* s = reinterpret_cast<JpegJob::SourceMgr*>(c->src);
  std::size_t got = 0;
  bool failed = false;
  {
    // The Result must be destroyed before ERREXIT jumps, since a jump runs no destructors; only
    // plain values leave this block.
    auto r = s->source->read(s->buffer, kJpegBufferSize);
    if (r) {
      got = *r;
    } else {
      failed = true;
    }
  }
  if (failed) {
    s->readFailed = true;
    ERREXIT(c, JERR_FILE_READ);
  }
  if (got == 0) {
    // The end came before the end marker: hand the library one, it warns (and we stop).
    WARNMS(c, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    got = 2;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = got;
  return TRUE;
}

void jpegSkipInput(j_decompress_ptr c, long n) {
  auto* s = reinterpret_cast<JpegJob::SourceMgr*>(c->src);
  while (n > 0) {
    // A skip may reach past the buffer, so it is refilled as often as needed: skipping 100000 with
    // 60 bytes left drops 60, then 65536 from a full refill, then 34404. At the end of the source
    // jpegFillInput jumps out, which also ends this loop.
    if (s->pub.bytes_in_buffer == 0) jpegFillInput(c);
    const long step = std::min<long>(n, static_cast<long>(s->pub.bytes_in_buffer));
    s->pub.next_input_byte += step;
    s->pub.bytes_in_buffer -= static_cast<std::size_t>(step);
    n -= step;
  }
}

void jpegTermSource(j_decompress_ptr) {}

// Converts the library's CMYK (inverted in Adobe files) to RGB in place.
void cmykToRgb(JSAMPLE* px, JDIMENSION n, bool inverted) {
  for (JDIMENSION i = 0; i < n; ++i) {
    // All four samples are loaded before three are written, and the write position i * 3 never
    // passes the read position i * 4, so the row can be its own output. After the flip 255 means
    // no ink: cyan 55 and black 127 become 200 and 128, giving red 200 * 128 / 255 = 100.
    unsigned c = px[i * 4], m = px[i * 4 + 1], y = px[i * 4 + 2], k = px[i * 4 + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    px[i * 3] = static_cast<JSAMPLE>(c * k / 255);
    px[i * 3 + 1] = static_cast<JSAMPLE>(m * k / 255);
    px[i * 3 + 2] = static_cast<JSAMPLE>(y * k / 255);
  }
}

// On false, refused is set if the size was turned down; otherwise err.message holds the library's
// reason.
bool runJpeg(JpegJob& j) {
  j_decompress_ptr c = &j.cinfo;
  // jpeg_std_error fills in all the handlers, so the two overrides follow it. Both they and setjmp
  // must be in place before jpeg_create_decompress, which can itself fail and jump.
  c->err = jpeg_std_error(&j.err.pub);
  j.err.pub.error_exit = jpegErrorExit;
  j.err.pub.emit_message = jpegEmitMessage;
  if (setjmp(j.err.jump)) {
    jpeg_destroy_decompress(c);
    return false;
  }
  jpeg_create_decompress(c);
  // The create call clears the struct apart from its error manager, so the memory limit, source
  // and progress hook can only be set after it.
  c->mem->max_memory_to_use = kMaxJpegMemory;
  j.src.pub.init_source = jpegInitSource;
  j.src.pub.fill_input_buffer = jpegFillInput;
  j.src.pub.skip_input_data = jpegSkipInput;
  j.src.pub.resync_to_restart = jpeg_resync_to_restart;
  j.src.pub.term_source = jpegTermSource;
  c->src = &j.src.pub;
  j.progress.progress_monitor = jpegProgress;
  c->progress = &j.progress;

  jpeg_read_header(c, TRUE);
  j.full = {static_cast<int>(c->image_width), static_cast<int>(c->image_height)};
  if ((j.refused = refuseSize(c->image_width, c->image_height))) {
    jpeg_destroy_decompress(c);
    return false;
  }
  j.target = clampFit(*j.fit, j.full);
  // The smallest DCT scale (n/8) whose output still covers the target.
  c->scale_denom = 8;
  // A 4000 x 3000 photo with a 500 x 375 target stops at num = 1, which gives exactly that size; a
  // 600 x 450 target needs num = 2, or 1000 x 750. At 8 the output has full size, which covers the
  // target because clampFit keeps it within the source.
  for (unsigned num = 1; num <= 8; ++num) {
    c->scale_num = num;
    jpeg_calc_output_dimensions(c);
    if (c->output_width >= static_cast<JDIMENSION>(j.target.width) &&
        c->output_height >= static_cast<JDIMENSION>(j.target.height)) {
      break;
    }
  }
  const bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
  // libjpeg does not convert CMYK or YCCK to RGB, so these are taken as CMYK and converted row by
  // row below.
  c->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(c);
  // The scaler's input size is the DCT-scaled output, not j.full. It is built in the job, as a
  // jump would skip the destructor of a local one.
  j.scaler.emplace(static_cast<int>(c->output_width), static_cast<int>(c->output_height),
                   j.target.width, j.target.height);
  // The row comes from the library's image pool, so jpeg_destroy_decompress frees it on the error
  // path too.
  JSAMPARRAY row = (*c->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE,
                                           c->output_width * c->output_components, 1);
  while (c->output_scanline < c->output_height) {
    // Taken before the read, because jpeg_read_scanlines moves output_scanline on.
    const int y = static_cast<int>(c->output_scanline);
    if (jpeg_read_scanlines(c, row, 1) != 1) ERREXIT(c, JERR_FILE_READ);
    if (cmyk) cmykToRgb(row[0], c->output_width, c->saw_Adobe_marker);
    j.scaler->addRow8(y, row[0], static_cast<int>(c->output_width), 3);
  }
  // The rest of the file (trailing markers) is not needed.
  jpeg_destroy_decompress(c);
  return true;
}

Result<DecodedPicture> decodeJpeg(ByteSource& source, const FitFn& fit) {
  auto job = std::make_unique<JpegJob>();
  job->src.source = &source;
  job->fit = &fit;
  if (!runJpeg(*job)) {
    if (job->refused) return *job->refused;
    return damaged(job->err.message);
  }
  DecodedPicture out;
  out.picture = job->scaler->finish();
  out.source = job->full;
  out.opaque = true;
  return out;
}

// ---------------------------------------------------------------------------------------
// PNG. The same arrangement: libpng's errors jump back to runPng.

constexpr png_alloc_size_t kMaxPngChunk = 8 << 20;

// Holds what runPng has built so far, so that freePng can release it after a jump from any point.
// Plain locals changed after setjmp would have indeterminate values by then.
struct PngJob {
  ByteSource* source = nullptr;
  const FitFn* fit = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_bytep row = nullptr;
  char message[256] = {};
  PictureSize full, target;
  std::optional<Error> refused;
  std::optional<BoxScaler> scaler;
};

[[noreturn]] void pngError(png_structp png, png_const_charp msg) {
  auto* j = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(j->message, sizeof j->message, "%s", msg);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* j = static_cast<PngJob*>(png_get_io_ptr(png));
  const char* problem = nullptr;
  // libpng expects exactly n bytes, while a source may give fewer at a time. The problem is kept
  // as a pointer to a literal and raised after the loop, when no Result is left whose destructor
  // the jump would skip.
  while (n > 0 && problem == nullptr) {
    auto r = j->source->read(out, n);
    if (!r) {
      problem = "read failed";
    } else if (*r == 0) {
      problem = "unexpected end of picture";
    } else {
      out += *r;
      n -= *r;
    }
  }
  if (problem) png_error(png, problem);
}

void freePng(PngJob& j) {
  // png_free needs the live png struct, so the row goes before png_destroy_read_struct.
  if (j.row) png_free(j.png, j.row);
  j.row = nullptr;
  png_destroy_read_struct(&j.png, &j.info, nullptr);
}

bool runPng(PngJob& j) {
  // Both create calls report failure by returning null, so they can come before setjmp, which
  // needs the png struct for its jump buffer.
  j.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &j, pngError, pngWarning);
  if (!j.png) {
    std::snprintf(j.message, sizeof j.message, "out of memory");
    return false;
  }
  j.info = png_create_info_struct(j.png);
  if (!j.info) {
    png_destroy_read_struct(&j.png, nullptr, nullptr);
    std::snprintf(j.message, sizeof j.message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(j.png))) {
    freePng(j);
    return false;
  }
  png_set_read_fn(j.png, &j, pngRead);
  // The size bound is ours (refuseSize), checked right after the header.
  png_set_user_limits(j.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // These two bound what metadata may cost: the memory a single chunk may take, and the number of
  // ancillary chunks kept.
  png_set_chunk_malloc_max(j.png, kMaxPngChunk);
  png_set_chunk_cache_max(j.png, 1000);
  png_read_info(j.png, j.info);

  const png_uint_32 w = png_get_image_width(j.png, j.info);
  const png_uint_32 h = png_get_image_height(j.png, j.info);
  j.full = {static_cast<int>(w), static_cast<int>(h)};
  if ((j.refused = refuseSize(w, h))) {
    freePng(j);
    return false;
  }
  j.target = clampFit(*j.fit, j.full);

  const int colour = png_get_color_type(j.png, j.info);
  const int depth = png_get_bit_depth(j.png, j.info);
  const bool trns = png_get_valid(j.png, j.info, PNG_INFO_tRNS) != 0;
  // The transforms bring each colour type to four channels, RGB and then alpha, at 8 or 16 bits,
  // as the row loop expects. A 2-bit grey picture without tRNS becomes 8-bit grey, then RGB, and
  // then gets a filler.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(j.png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(j.png);
  if (trns) png_set_tRNS_to_alpha(j.png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(j.png);
  }
  // Pictures with an alpha channel or tRNS already get their fourth channel. The filler 0xFFFF is
  // full alpha at 16 bits, and its low byte, 255, is full alpha at 8.
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !trns)
    png_set_filler(j.png, 0xFFFF, PNG_FILLER_AFTER);
  const bool sixteen = depth == 16;
  // PNG stores 16-bit samples high byte first; the swap gives the little-endian order in which the
  // row is read as uint16_t below.
  if (sixteen) png_set_swap(j.png);
  // This must follow all the transforms and come before png_get_rowbytes, which then counts the
  // converted row rather than the one in the file.
  png_read_update_info(j.png, j.info);
  j.row = static_cast<png_bytep>(png_malloc(j.png, png_get_rowbytes(j.png, j.info)));
  j.scaler.emplace(j.full.width, j.full.height, j.target.width, j.target.height);

  // Without libpng's interlace handling an interlaced picture arrives as its seven reduced
  // pictures, one after the other; each pixel goes straight to its place.
  const bool interlaced = png_get_interlace_type(j.png, j.info) == PNG_INTERLACE_ADAM7;
  const int passes = interlaced ? 7 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const png_uint_32 rows = interlaced ? PNG_PASS_ROWS(h, pass) : h;
    const png_uint_32 cols = interlaced ? PNG_PASS_COLS(w, pass) : w;
    // Small pictures have empty passes: one 4 pixels wide has no columns in the second pass, which
    // starts at column 4. The file holds no rows for them, so reading one would put the later
    // passes out of step.
    if (rows == 0 || cols == 0) continue;
    const int x0 = interlaced ? PNG_PASS_START_COL(pass) : 0;
    // In pass 3, x0 is 2 and dx is 1 << 2 = 4, so samples 0, 1, 2 belong to columns 2, 6, 10, and
    // rows 0, 1 to picture rows 0, 4. The scaler thus gets rows out of order, and the same row in
    // more than one pass.
    const int dx = interlaced ? 1 << PNG_PASS_COL_SHIFT(pass) : 1;
    for (png_uint_32 r = 0; r < rows; ++r) {
      png_read_row(j.png, j.row, nullptr);
      const int y = static_cast<int>(interlaced ? PNG_ROW_FROM_PASS_ROW(r, pass) : r);
      if (sixteen) {
        j.scaler->addRow16(y, reinterpret_cast<const std::uint16_t*>(j.row), static_cast<int>(cols),
                           x0, dx);
      } else {
        j.scaler->addRow8(y, j.row, static_cast<int>(cols), 4, x0, dx);
      }
    }
  }
  freePng(j);
  return true;
}

Result<DecodedPicture> decodePng(ByteSource& source, const FitFn& fit) {
  PngJob job;
  job.source = &source;
  job.fit = &fit;
  if (!runPng(job)) {
    if (job.refused) return *job.refused;
    return damaged(job.message);
  }
  DecodedPicture out;
  out.picture = job.scaler->finish();
  out.source = job.full;
  out.opaque = job.scaler->opaque();
  return out;
}

// ---------------------------------------------------------------------------------------
// GIF: the first frame, with the transparent colour of the graphic control block before it.

int gifRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* source = static_cast<ByteSource*>(gif->UserData);
  int total = 0;
  while (total < n) {
    auto r = source->read(buf + total, static_cast<std::size_t>(n - total));
    // giflib learns of trouble only from a count below n, so a failed read and the end of the
    // source both just stop the loop.
    if (!r || *r == 0) break;
    total += static_cast<int>(*r);
  }
  return total;
}

// Closes the file on each return of decodeGif after the open succeeded, early ones included.
struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

Error gifError(int code) {
  // GifErrorString returns null for codes it does not know.
  const char* text = GifErrorString(code);
  return damaged(text ? text : "unreadable GIF");
}

Result<DecodedPicture> decodeGif(ByteSource& source, const FitFn& fit) {
  int err = 0;
  GifFileType* gif = DGifOpen(&source, gifRead, &err);
  if (!gif) return gifError(err);
  GifCloser closer{gif};
  if (auto refused = refuseSize(gif->SWidth, gif->SHeight)) return *refused;

  // -1 matches no colour index, so it stands for no transparency.
  int transparent = -1;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gifError(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return damaged("no picture in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return gifError(gif->Error);
      // ext[0] is the block's length, and at least 4 is needed for ext[4] to be part of it. Bit 0
      // of ext[1] tells whether ext[4] is a transparent index; a later block with the bit clear
      // sets -1 again.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The remaining sub-blocks have to be read through before the next record type can be asked
      // for; ext is null after the last.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return gifError(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return gifError(gif->Error);
    const GifImageDesc& d = gif->Image;
    if (d.Left < 0 || d.Top < 0 || d.Left + d.Width > gif->SWidth ||
        d.Top + d.Height > gif->SHeight) {
      return damaged("frame bounds larger than picture bounds");
    }
    // The frame lies within the screen size that has already passed, so only a zero width or
    // height can fail here.
    if (auto refused = refuseSize(d.Width, d.Height)) return *refused;
    // A frame's own colour table takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) return damaged("no colour table");

    const PictureSize full{d.Width, d.Height};
    const PictureSize target = clampFit(fit, full);
    BoxScaler scaler(full.width, full.height, target.width, target.height);
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(d.Width) * 4);
    // Interlaced rows come as every 8th from 0, every 8th from 4, every 4th from 2, then
    // every 2nd from 1.
    constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
      // With a height of 10 the interlaced passes give rows 0 and 8, then 4, then 2 and 6, then 1,
      // 3, 5, 7 and 9, each row once. In a very short frame some passes are empty.
      for (int y = start; y < d.Height; y += step) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return gifError(gif->Error);
        for (int x = 0; x < d.Width; ++x) {
          const int index = line[static_cast<std::size_t>(x)];
          // Pixel values come from the file and can exceed a short palette, so they are checked
          // before Colors is indexed: with 4 colours, index 4 is refused.
          if (index >= map->ColorCount) return damaged("colour index outside the palette");
          std::uint8_t* p = &rgba[static_cast<std::size_t>(x) * 4];
          if (index == transparent) {
            p[0] = p[1] = p[2] = p[3] = 0;
          } else {
            const GifColorType& col = map->Colors[index];
            p[0] = col.Red;
            p[1] = col.Green;
            p[2] = col.Blue;
            p[3] = 255;
          }
        }
        scaler.addRow8(y, rgba.data(), d.Width, 4);
      }
    }
    // Returning from within the record loop leaves any later frames unread.
    DecodedPicture out;
    out.picture = scaler.finish();
    out.source = full;
    out.opaque = scaler.opaque();
    return out;
  }
}

}  // namespace

Result<DecodedPicture> decodePictureScaled(ByteSource& source, const FitFn& fit) {
  PeekedSource peeked(source);
  // The PNG signature, the longest of the three formats', has 8 bytes. A shorter source gives a
  // shorter span, not an error. From here on the decoders must be given peeked, as source has
  // already moved past these bytes.
  auto head = peeked.peek(8);
  if (!head) return std::move(head).error();
  const auto format = sniffPictureFormat(*head);
  if (!format) return makeError(Errc::kUnsupported, "unknown picture format");
  switch (*format) {
    case PictureFormat::kJpeg:
      return decodeJpeg(peeked, fit);
    case PictureFormat::kPng:
      return decodePng(peeked, fit);
    case PictureFormat::kGif:
      return decodeGif(peeked, fit);
  }
  return makeError(Errc::kUnsupported, "unknown picture format");
}

}  // namespace zv::media
