/*
 * Carries a relay's answer through its stages as bytes arrive. feed hands bytes to the JSON
 * scanner until one value is whole, takeHeader checks it, and inflateSome unpacks what follows
 * into the body hook, starting afresh on another gzip member whenever one ends and bytes remain.
 * Failures pass through fail, whose stored error answers later calls. The caller reports the end
 * with finish, which accepts it only right after a complete member.
 */
#include "client/update/release_answer.h"

#include <array>
#include <climits>
#include <string_view>

#include "core/json/gojson.h"

namespace zv::update {

ReleaseAnswer::ReleaseAnswer(Hooks hooks, std::uint64_t maxFileBytes)
    : hooks_(std::move(hooks)), maxFileBytes_(maxFileBytes) {}

ReleaseAnswer::~ReleaseAnswer() {
  if (zOpen_) inflateEnd(&z_);
}

Status ReleaseAnswer::fail(Error e) {
  stage_ = Stage::kFailed;
  failed_ = e;
  return e;
}

// Error texts are built before fail sets kFailed, so this still sees the stage in which the
// trouble arose.
const char* ReleaseAnswer::stagePrefix() const {
  switch (stage_) {
    case Stage::kHeader:
      return "decode header";
    case Stage::kNewline:
      return "gzip open";
    case Stage::kGzip:
      // bodyStarted_ stays true after the first member, so a bad header on a second member counts
      // as body damage, not as a failed open.
      return bodyStarted_ ? "stream body" : "gzip open";
    default:
      return "stream body";
  }
}

Error ReleaseAnswer::streamError(Error e) const { return wrap(std::move(e), stagePrefix()); }

Status ReleaseAnswer::takeHeader() {
  auto j = json::Parse(scanner_.value());
  if (!j) return fail(wrap(std::move(j).error(), "decode header"));
  wire::ReleaseResp resp;
  if (auto st = wire::fromJson(*j, resp); !st)
    return fail(wrap(std::move(st).error(), "decode header"));
  if (!resp.error.empty()) return fail(makeError(Errc::kDenied, "relay: " + resp.error));
  if (hooks_.header) hooks_.header(resp);
  stage_ = Stage::kNewline;
  return okStatus();
}

Status ReleaseAnswer::inflateSome(std::span<const std::uint8_t> in) {
  if (!zOpen_) {
    // 15 is zlib's largest window, and adding 16 makes it accept the gzip format only.
    if (inflateInit2(&z_, 15 + 16) != Z_OK) return fail(makeError("gzip open: cannot start zlib"));
    zOpen_ = true;
    inflateGetHeader(&z_, &gzHead_);
  }
  std::array<std::uint8_t, 64 * 1024> out;
  while (true) {
    if (z_.avail_in == 0) {
      // Input that ends exactly with a member stops here, leaving kBetweenMembers for finish to
      // accept.
      if (in.empty()) break;
      const std::size_t n = std::min<std::size_t>(in.size(), UINT_MAX);
      z_.next_in = const_cast<Bytef*>(in.data());
      z_.avail_in = static_cast<uInt>(n);
      in = in.subspan(n);
    }
    if (stage_ == Stage::kBetweenMembers) {
      // Another gzip member follows: its bytes continue the same file.
      inflateReset(&z_);
      // inflateReset forgets the header request, so it is made again for the new member.
      gzHead_ = {};
      inflateGetHeader(&z_, &gzHead_);
      stage_ = Stage::kGzip;
    }
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    // One inflate call can finish the gzip header and produce file bytes, so bodyStart must run
    // before the body hook below.
    if (!bodyStarted_ && gzHead_.done == 1) {
      bodyStarted_ = true;
      if (hooks_.bodyStart) {
        if (auto st = hooks_.bodyStart(); !st) return fail(std::move(st).error());
      }
    }
    const std::size_t produced = out.size() - z_.avail_out;
    if (produced > 0) {
      // Counting before handing on keeps the piece that crosses the bound from the hook: with a
      // bound of 1048576, sixteen full 65536-byte pieces pass and one more byte fails.
      fileBytes_ += produced;
      if (fileBytes_ > maxFileBytes_) {
        return fail(makeError(Errc::kTooLarge, "stream body: the release is larger than " +
                                                   std::to_string(maxFileBytes_) + " bytes"));
      }
      if (hooks_.body) {
        if (auto st = hooks_.body({out.data(), produced}); !st) {
          return fail(wrap(std::move(st).error(), "stream body"));
        }
      }
    }
    if (rc == Z_STREAM_END) {
      stage_ = Stage::kBetweenMembers;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      const char* why = z_.msg ? z_.msg : "invalid gzip data";
      return fail(makeError(Errc::kProtocol, std::string(stagePrefix()) + ": " + why));
    }
    // Z_OK or no progress: more output may wait only when the buffer was filled.
    if (z_.avail_in == 0 && z_.avail_out != 0 && in.empty()) break;
  }
  return okStatus();
}

Status ReleaseAnswer::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return *failed_;
  // One piece may span stages: for "{}\n" plus gzip data, the header takes two bytes, the next
  // stage one, and inflateSome the rest.
  while (!bytes.empty()) {
    switch (stage_) {
      case Stage::kHeader: {
        const auto step = scanner_.feed(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        bytes = bytes.subspan(step.used);
        if (step.state == json::ValueScanner::State::kMore) return okStatus();
        if (step.state == json::ValueScanner::State::kBadStart) {
          return fail(makeError(Errc::kProtocol, "decode header: not a JSON object"));
        }
        if (step.state == json::ValueScanner::State::kTooLarge) {
          return fail(makeError(Errc::kTooLarge, "decode header: header over 64 KiB"));
        }
        if (auto st = takeHeader(); !st) return st;
        break;
      }
      case Stage::kNewline:
        // One line feed may come between the header and the gzip data; any other byte is
        // already the data.
        if (bytes.front() == '\n') bytes = bytes.subspan(1);
        // The stage moves on even when no line feed was there, so a second line feed would be read
        // as gzip data.
        stage_ = Stage::kGzip;
        break;
      case Stage::kGzip:
      case Stage::kBetweenMembers:
        return inflateSome(bytes);
      case Stage::kFailed:
        return *failed_;
    }
  }
  return okStatus();
}

Status ReleaseAnswer::finish() {
  if (failed_) return *failed_;
  switch (stage_) {
    case Stage::kBetweenMembers:
      return okStatus();
    case Stage::kHeader:
    case Stage::kNewline:
    case Stage::kGzip:
    default:
      return fail(
          makeError(Errc::kClosed, std::string(stagePrefix()) + ": unexpected end of stream"));
  }
}

}  // namespace zv::update
