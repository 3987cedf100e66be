#include "tests/doubles/relay_node.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json/record.h"
#include "core/text/gofmt.h"
#include "core/wire/peer_records.h"
#include "tests/doubles/signal_node.h"

namespace zv::doubles {
namespace {

using libp2p::Clock;
using libp2p::Task;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kMaxFrame = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxV1Count = 256 * 1024 * 1024;
constexpr std::size_t kPiece = 1024 * 1024;
constexpr std::size_t kSendBuffer = 256 * 1024;
constexpr std::size_t kFirstFrame = 16 * 1024;
constexpr std::size_t kMinLastFrame = 2048;
constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr std::uint64_t kMaxReleaseBytes = 256ull << 20;

std::size_t chunkFor(double rate) {
  double c = rate / 20;
  if (c < double(kFirstFrame)) return kFirstFrame;
  if (c > double(kSendBuffer)) return kSendBuffer;
  return static_cast<std::size_t>(c);
}

void journalStream(Journal& journal, const libp2p::StreamPtr& s, Json fields) {
  auto conn = s->connection();
  fields["protocol"] = s->protocol();
  fields["peer"] = conn ? conn->remotePeer().toBase58() : "";
  journal.record("relay", std::move(fields));
}

Task<void> serveV1(libp2p::StreamPtr s, Journal& journal) {
  std::vector<std::uint8_t> buf(kPiece);
  int tests = 0;
  for (;;) {
    std::array<std::uint8_t, 9> header{};
    s->setDeadline(Clock::now() + std::chrono::seconds(600));
    if (!co_await libp2p::readExact(*s, header)) break;
    const std::uint8_t mode = header[0];
    const std::uint64_t count = getU64(header.data() + 1);
    if (count == 0 || count > kMaxV1Count || (mode != 1 && mode != 2)) break;
    ++tests;
    bool ok = true;
    if (mode == 1) {
      for (std::uint64_t left = count; left > 0 && ok;) {
        auto n = std::min<std::uint64_t>(left, kPiece);
        ok = co_await libp2p::readExact(*s, std::span(buf.data(), n)) ? true : false;
        left -= n;
      }
      std::array<std::uint8_t, 8> ack{};
      putU64(ack.data(), count & 0xffffffffu);
      if (ok) ok = co_await s->write(ack) ? true : false;
    } else {
      std::fill(buf.begin(), buf.end(), 0);
      for (std::uint64_t left = count; left > 0 && ok;) {
        auto n = std::min<std::uint64_t>(left, kPiece);
        ok = co_await s->write(libp2p::BytesView(buf.data(), n)) ? true : false;
        left -= n;
      }
    }
    if (!ok) break;
  }
  journalStream(journal, s, Json{{"tests", tests}});
  s->close();
}

Task<Status> serveV2Tests(libp2p::Stream& s, const RelayOptions& opts, int& tests) {
  for (;;) {
    std::array<std::uint8_t, 9> req{};
    std::size_t got = 0;
    // A clean end of stream before a request ends serving without an error.
    while (got < req.size()) {
      auto n = co_await s.readSome(std::span(req.data() + got, req.size() - got));
      if (!n) co_return n.error();
      if (*n == 0) {
        if (got == 0) co_return Status{};
        co_return makeError(Errc::kClosed, "unexpected end of stream");
      }
      got += *n;
    }
    const std::uint8_t mode = req[0];
    const auto asked = static_cast<std::int64_t>(getU64(req.data() + 1));
    if (asked <= 0) {
      co_return makeError(Errc::kProtocol, "speedtest: a duration of " +
                                               text::goDuration(std::chrono::milliseconds(asked)) +
                                               " is not a test");
    }
    auto agreed = std::min(std::chrono::milliseconds(asked), opts.maxTestDuration);
    s.setDeadline(Clock::now() + agreed + std::chrono::seconds(120));
    std::array<std::uint8_t, 16> agreement{};
    putU64(agreement.data(), static_cast<std::uint64_t>(agreed.count()));
    putU64(agreement.data() + 8, opts.byteCap);
    if (auto st = co_await s.write(agreement); !st) co_return st;
    ++tests;
    if (mode == 1) {
      auto m = co_await receiveTimed(s, opts.byteCap + kMaxFrame, agreed);
      if (!m) co_return m.error();
      std::array<std::uint8_t, 16> result{};
      putU64(result.data(), m->bytes);
      putU64(result.data() + 8, static_cast<std::uint64_t>(m->window.count()));
      if (auto st = co_await s.write(result); !st) co_return st;
    } else if (mode == 2) {
      if (auto st = co_await sendTimed(s, agreed, opts.byteCap); !st) co_return st;
    } else {
      co_return makeError(Errc::kProtocol, "speedtest: unknown mode " + std::to_string(mode));
    }
  }
}

Task<void> serveV2(libp2p::StreamPtr s, RelayOptions opts, Journal& journal) {
  int tests = 0;
  auto st = co_await serveV2Tests(*s, opts, tests);
  Json fields{{"tests", tests}};
  if (!st) fields["error"] = st.error().text;
  journalStream(journal, s, std::move(fields));
  // Closed, not reset, so that the caller still reads what was sent before the error.
  s->close();
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool plainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

Task<void> serveRelease(libp2p::StreamPtr s, RelayOptions opts, Switches& switches,
                        Journal& journal) {
  s->setDeadline(Clock::now() + std::chrono::seconds(300));
  auto line = co_await readLine(*s, 64 * 1024);
  wire::ReleaseReq req;
  wire::ReleaseResp resp;
  std::string body;
  auto sw = switches.snapshot();
  if (!line) {
    resp.error = "bad request: " + line.error().text;
  } else if (auto j = json::Parse(*line); !j || !wire::fromJson(*j, req)) {
    resp.error = "bad request";
  } else if (auto e = sw.find("release_error"); e != sw.end() && e->is_string()) {
    resp.error = e->get<std::string>();
  } else if (opts.releasesDir.empty() || !plainName(req.name)) {
    resp.error = "no such release";
  } else {
    auto path = std::filesystem::path(opts.releasesDir) / req.name;
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxReleaseBytes) {
      resp.error = "no such release";
    } else {
      std::ifstream f(path, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      auto packed = gzip(ss.str());
      if (!packed) {
        resp.error = packed.error().text;
      } else {
        resp.sha256 = sha256Hex(ss.str());
        body = std::move(*packed);
        resp.size = static_cast<std::int64_t>(body.size());
      }
    }
  }
  journalStream(journal, s, Json{{"name", req.name}, {"error", resp.error}});
  // The answer's line feed is the newline that comes before the file's bytes.
  std::string out = json::MarshalLine(wire::toJson(resp)) + body;
  auto st = co_await s->write(libp2p::asBytes(out));
  if (st) {
    s->close();
  } else {
    s->reset();
  }
}

}  // namespace

void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

Result<std::string> gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return makeError("gzip: cannot start");
  }
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return makeError("gzip: cannot compress");
  return out;
}

Task<Status> sendTimed(libp2p::Stream& s, std::chrono::milliseconds duration, std::uint64_t cap) {
  std::vector<std::uint8_t> buf(kSendBuffer);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    co_return makeError("speedtest: no random bytes");
  }
  const auto start = Steady::now();
  const auto deadline = start + duration;
  std::size_t frame = kFirstFrame;
  std::uint64_t sent = 0;
  double rate = 0;
  std::array<std::uint8_t, 4> len{};
  while (Steady::now() < deadline) {
    if (cap > 0) {
      if (sent >= cap) break;
      if (sent + frame > cap) frame = static_cast<std::size_t>(cap - sent);
    }
    if (rate > 0) {
      double left = std::chrono::duration<double>(deadline - Steady::now()).count();
      auto budget = static_cast<std::uint64_t>(left * rate);
      if (budget < frame) frame = static_cast<std::size_t>(budget);
      if (frame < kMinLastFrame) break;
    }
    len = {std::uint8_t(frame >> 24), std::uint8_t(frame >> 16), std::uint8_t(frame >> 8),
           std::uint8_t(frame)};
    if (auto st = co_await s.write(len); !st) co_return st;
    if (auto st = co_await s.write(libp2p::BytesView(buf.data(), frame)); !st) co_return st;
    sent += frame;
    auto elapsed = std::chrono::duration<double>(Steady::now() - start).count();
    if (elapsed > 0.2) {
      rate = double(sent) / elapsed;
      frame = chunkFor(rate);
    }
  }
  len = {0, 0, 0, 0};
  co_return co_await s.write(len);
}

Task<Result<Measured>> receiveTimed(libp2p::Stream& s, std::uint64_t limit,
                                    std::chrono::milliseconds window) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::optional<Steady::time_point> first, opened, closed;
  std::uint64_t counted = 0, total = 0;
  for (;;) {
    std::array<std::uint8_t, 4> len{};
    if (auto st = co_await libp2p::readExact(s, len); !st) co_return st.error();
    const std::uint64_t n = (std::uint64_t(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    if (n > kMaxFrame) {
      co_return makeError(Errc::kProtocol,
                          "speedtest: frame of " + std::to_string(n) + " bytes is over the limit");
    }
    if (n == 0) break;
    for (std::uint64_t left = n; left > 0;) {
      auto k = std::min<std::uint64_t>(left, buf.size());
      if (auto st = co_await libp2p::readExact(s, std::span(buf.data(), k)); !st)
        co_return st.error();
      left -= k;
    }
    const auto now = Steady::now();
    if (!first) first = now;
    if (!opened) {
      if (now - *first >= kWarmUp) opened = now;
    } else if (!closed) {
      counted += n;
      if (window.count() > 0 && now - *opened >= window) closed = now;
    }
    total += n;
    if (limit > 0 && total > limit) {
      co_return makeError(Errc::kTooLarge, "speedtest: the caller sent more than the " +
                                               std::to_string(limit) + " byte limit");
    }
  }
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  if (opened && closed) co_return Measured{counted, duration_cast<microseconds>(*closed - *opened)};
  if (opened) co_return Measured{counted, duration_cast<microseconds>(Steady::now() - *opened)};
  if (first) co_return Measured{total, duration_cast<microseconds>(Steady::now() - *first)};
  co_return Measured{};
}

void serveRelayProtocols(const libp2p::HostPtr& host, RelayOptions opts, Switches& switches,
                         Journal& journal) {
  host->setStreamHandler(
      std::string(kSpeedtestV1),
      [&journal](libp2p::StreamPtr s) -> Task<void> { co_await serveV1(std::move(s), journal); },
      {.allowLimited = true});
  host->setStreamHandler(std::string(kSpeedtestV2),
                         [opts, &journal](libp2p::StreamPtr s) -> Task<void> {
                           co_await serveV2(std::move(s), opts, journal);
                         },
                         {.allowLimited = true});
  host->setStreamHandler(std::string(kReleaseProtocol),
                         [opts, &switches, &journal](libp2p::StreamPtr s) -> Task<void> {
                           co_await serveRelease(std::move(s), opts, switches, journal);
                         },
                         {.allowLimited = true});
}

}  // namespace zv::doubles
