/*
 * Reads a results file and hands its records to the speed-test state. loadSpeedHistory bounds the
 * read and reports problems, while parseSpeedHistory checks the document and builds the records. A
 * fault in the document as a whole ends in an error, but a bad field costs only that field. The
 * state is changed only after the whole parse has succeeded.
 */
#include "p2p/speedtest/history.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/json/gojson.h"

namespace zv::speedtest {

namespace {

// A missing key, a null and a value of the wrong type all give the fallback: "bytes": "many" reads
// as 0 and the rest of the record is kept.
template <class T>
T field(const nlohmann::ordered_json& e, const char* key, T fallback) {
  auto it = e.find(key);
  if (it == e.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

Result<std::vector<Record>> parseSpeedHistory(std::string_view bytes) {
  if (bytes.size() > 2 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  auto doc = json::Parse(bytes);
  if (!doc) return doc.error();
  if (!doc->is_object()) return makeError(Errc::kInvalid, "not a JSON object");
  // A missing or non-numeric version reads as 0 and is refused as "another version (0)".
  const auto version = field<std::int64_t>(*doc, "version", 0);
  if (version != 1)
    return makeError(Errc::kUnsupported, fmt::format("another version ({})", version));
  std::vector<Record> out;
  auto runs = doc->find("runs");
  // A version 1 document without a list of runs is a valid, empty history.
  if (runs == doc->end() || !runs->is_array()) return out;
  for (const auto& e : *runs) {
    if (!e.is_object()) continue;
    Record r;
    r.ID = field<std::int64_t>(e, "id", 0);
    // The seconds count from the clock's epoch, so a record without "when" lands on the epoch
    // itself.
    r.When = WallClock::time_point{} + std::chrono::seconds(field<std::int64_t>(e, "when", 0));
    r.Peer = field<std::string>(e, "peer", "");
    r.Host = field<std::string>(e, "host", "");
    r.Path = field<std::string>(e, "path", "");
    r.Transport = field<std::string>(e, "transport", "");
    r.Bytes = field<std::int64_t>(e, "bytes", 0);
    r.UpMib = field<double>(e, "up", 0);
    r.DownMib = field<double>(e, "down", 0);
    r.Duration = std::chrono::milliseconds(field<std::int64_t>(e, "ms", 0));
    r.Note = field<std::string>(e, "note", "");
    out.push_back(std::move(r));
  }
  return out;
}

void loadSpeedHistory(State& st, const std::string& path, const LogFn& log) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  // The file holds at most a few dozen records; anything far larger is not ours.
  constexpr std::size_t kLimit = 4 << 20;
  // One byte more than the limit tells an oversized file from one that just fits: 4194304 bytes
  // pass and 4194305 do not. A short read is normal, and gcount then gives the real length.
  std::string bytes(kLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  auto say = [&](std::string line) {
    if (log) log(line);
  };
  if (bytes.size() > kLimit) {
    say(fmt::format("[speedtest] ignoring an unreadable results file at {}: file too large", path));
    return;
  }
  auto recs = parseSpeedHistory(bytes);
  if (!recs) {
    // The error text completes the sentence: version 2 logs "written by another version (2)".
    if (recs.error().kind == Errc::kUnsupported)
      say("[speedtest] ignoring a results file written by " + recs.error().text);
    else
      say(fmt::format("[speedtest] ignoring an unreadable results file at {}: {}", path,
                      recs.error().text));
    return;
  }
  // Counted before the move empties the result. An empty history is still loaded, only without a
  // log line.
  const auto n = recs->size();
  st.LoadHistory(std::move(*recs));
  if (n > 0) say(fmt::format("[speedtest] {} earlier result(s) restored", n));
}

}  // namespace zv::speedtest
