/*
 * Answers the speed-test and release protocols of a test relay. serveRelayProtocols binds one
 * coroutine to each protocol id; the two speed-test coroutines hand the stream to the speedwire
 * code and journal its outcome, while the release coroutine reads one JSON line, settles on an
 * error or a file, journals that and then sends header and body in a single write. The handlers
 * keep references to the switches and the journal, so both must outlive the host's use of them.
 */
#include "tests/doubles/relay_node.h"

// GCC 12 reports -Wmismatched-new-delete for the frame of the release handler: it pairs
// Asio's frame deallocation with an aligned_alloc it inlined from elsewhere. The frame is
// allocated and freed by Asio's own matching pair.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json/record.h"
#include "core/text/gofmt.h"
#include "core/wire/peer_records.h"
#include "p2p/speedwire/speedwire.h"
#include "tests/doubles/signal_node.h"

namespace zv::doubles {
namespace {

using libp2p::Clock;
using libp2p::Task;

// Compared with the size on disk, before compression: a file of 268,435,456 bytes still passes,
// and one byte more is answered like a missing file.
constexpr std::uint64_t kMaxReleaseBytes = 256ull << 20;

void journalStream(Journal& journal, const libp2p::StreamPtr& s, Json fields) {
  auto conn = s->connection();
  fields["protocol"] = s->protocol();
  fields["peer"] = conn ? conn->remotePeer().toBase58() : "";
  journal.record("relay", std::move(fields));
}

Task<void> serveV1(libp2p::StreamPtr s, Journal& journal) {
  int tests = 0;
  // The callback counts into a local of this coroutine. The frame stays alive while ServeSized is
  // awaited, so the reference holds across suspensions.
  auto st = co_await speedwire::ServeSized(*s, [&tests](std::uint64_t) { ++tests; });
  Json fields{{"tests", tests}};
  if (!st) fields["error"] = st.error().text;
  journalStream(journal, s, std::move(fields));
  s->close();
}

Task<void> serveV2(libp2p::StreamPtr s, RelayOptions opts, Journal& journal) {
  auto st = co_await speedwire::Serve(*s, opts.maxTestDuration, opts.byteCap, {});
  Json fields = Json::object();
  if (!st) fields["error"] = st.error().text;
  journalStream(journal, s, std::move(fields));
  // Closed, not reset, so that the caller still reads what was sent before an error.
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

// The leading-dot test also covers "." and "..", and a NUL is refused because C file calls would
// end the path there. "../x" fails on its first character, "a/x" on the slash.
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
  // Taken once the request is in, so a switch changed while waiting for it still counts; the whole
  // answer is then built from this one copy.
  auto sw = switches.snapshot();
  // The order of the branches decides which error wins: an unreadable or malformed request comes
  // before the "release_error" switch, and the switch comes before any look at the name or the
  // folder.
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
      const std::string content = ss.str();
      // "release_wrong_body": the announced digest is the file's, the bytes are not.
      const bool wrong = sw.value("release_wrong_body", false);
      auto packed = gzip(wrong ? content + std::string(kTampered) : content);
      if (!packed) {
        resp.error = packed.error().text;
      } else {
        resp.sha256 = sha256Hex(content);
        body = std::move(*packed);
        // The size counts the compressed bytes that follow the header, whereas the digest above
        // covers the uncompressed file.
        resp.size = static_cast<std::int64_t>(body.size());
      }
    }
  }
  journalStream(journal, s, Json{{"name", req.name}, {"error", resp.error}});
  // The answer's line feed is the newline that comes before the file's bytes;
  // "release_no_newline" leaves it out, so that the gzip data follows the header directly.
  std::string out = json::MarshalLine(wire::toJson(resp));
  // An error answer has no body and keeps its line feed even when the switch is on.
  if (resp.error.empty() && sw.value("release_no_newline", false)) out.pop_back();
  out += body;
  auto st = co_await s->write(libp2p::asBytes(out));
  if (st) {
    s->close();
  } else {
    s->reset();
  }
}

}  // namespace

Result<std::string> gzip(std::string_view data) {
  z_stream z{};
  // Window bits of 15 give the largest window; the added 16 selects a gzip wrapper instead of a
  // zlib one.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return makeError("gzip: cannot start");
  }
  // The buffer is sized for the worst case up front because deflate is called just once, with
  // Z_FINISH, and there is no loop to supply more room.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // zlib counts input in a uInt, so the length has to fit one; the release limit of 256 MiB does.
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return makeError("gzip: cannot compress");
  return out;
}

void serveRelayProtocols(const libp2p::HostPtr& host, RelayOptions opts, Switches& switches,
                         Journal& journal) {
  // The sized protocol takes no options, so maxTestDuration and byteCap act on the timed one
  // alone. allowLimited also admits streams that arrive over relayed connections.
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
