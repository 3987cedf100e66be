/*
 * Answers requests for front-end files from the currently selected root. BrandingHandler takes the
 * index page and the icon first and passes other paths to the next handler, normally FileHandler,
 * which maps the path to a file or a folder redirect. Both ask for the current root on each
 * request, so a pack switch takes effect without rebuilding the handlers. File bytes go out
 * through serveContent, which settles the conditional check first and the byte range second.
 */
#include "client/api/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

namespace zv::api {

namespace {

constexpr std::string_view kNoStore = "no-store, must-revalidate";

std::string httpDate(WallTime t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  // The day and month names come from the process's C locale, so the English names HTTP requires
  // depend on that locale; parseHttpDate has the same dependency.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::int64_t> parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops where the format ends, so text left after "GMT" must be refused here. An empty
  // string already fails in strptime.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" stops early, "-1" is no unsigned number, and a value
  // above 64 bits sets ec.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A single range "bytes=a-b", "bytes=a-" or "bytes=-n" over a body of `size` bytes: the first
// and last byte; nullopt when the header does not ask for one range this way.
struct Range {
  // Both ends are inclusive, as in the header, so the length is last - first + 1.
  std::uint64_t first = 0, last = 0;
  // False means a well-formed range that selects no byte of the body, which is answered with 416;
  // a header that cannot be used gives nullopt and is ignored.
  bool satisfiable = true;
};
std::optional<Range> parseRange(std::string_view h, std::uint64_t size) {
  if (!h.starts_with("bytes=") || h.find(',') != std::string_view::npos) return std::nullopt;
  h.remove_prefix(6);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = h.substr(0, dash), b = h.substr(dash + 1);
  Range r;
  if (a.empty()) {
    auto n = number(b);
    if (!n) return std::nullopt;
    // Must come before size - 1 below, which would wrap around for an empty body.
    if (*n == 0 || size == 0) return Range{0, 0, false};
    // With size 1000, "bytes=-200" gives 800-999, and "bytes=-5000" is cut to the whole body,
    // 0-999.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  // Also catches an empty body, since no first is below 0, so size - 1 cannot wrap below.
  if (*first >= size) return Range{0, 0, false};
  r.first = *first;
  r.last = size - 1;
  if (!b.empty()) {
    auto last = number(b);
    if (!last || *last < *first) return std::nullopt;
    // An end past the body is cut, not refused: with size 1000, "bytes=900-2000" becomes 900-999.
    r.last = std::min(*last, size - 1);
  }
  return r;
}

}  // namespace

std::string contentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The last dot counts, so "app.min.js" is looked up as ".js".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

void serveContent(const http::Request& req, http::Response& w, std::string_view name,
                  const std::string& bytes, std::optional<WallTime> modified) {
  if (modified) {
    const std::string stamp = httpDate(*modified);
    w.setHeader("Last-Modified", stamp);
    // Both sides are whole seconds, because the date sent as Last-Modified has no fractions. An
    // unreadable date is treated as if there were no condition. This returns before any range is
    // looked at.
    if (auto since = parseHttpDate(req.header("If-Modified-Since"));
        since && unixSeconds(*modified) <= *since) {
      w.status = 304;
      w.body.clear();
      return;
    }
  }
  w.setHeader("Content-Type", contentTypeFor(name));
  w.setHeader("Accept-Ranges", "bytes");
  const std::string rangeHeader = req.header("Range");
  if (!rangeHeader.empty()) {
    // When parseRange gives nullopt, control falls through to the full 200 answer.
    if (auto r = parseRange(rangeHeader, bytes.size())) {
      if (!r->satisfiable) {
        w.status = 416;
        w.setHeader("Content-Range", fmt::format("bytes */{}", bytes.size()));
        w.body.clear();
        return;
      }
      w.status = 206;
      w.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->last, bytes.size()));
      w.body = bytes.substr(r->first, r->last - r->first + 1);
      return;
    }
  }
  w.status = 200;
  w.body = bytes;
}

http::Handler FileHandler(frontend::UIPacks& packs) {
  return [&packs](const http::Request& req, http::Response& w) {
    auto [root, pack] = packs.currentRoot();
    // Set before the file is looked up, so redirects and 404 answers from a pack carry it too.
    if (pack) w.setHeader("Cache-Control", std::string(kNoStore));
    std::string path = req.path.size() > 1 ? req.path.substr(1) : "";
    // "/" becomes "index.html" and "/docs/" becomes "docs/index.html".
    if (path.empty() || path.back() == '/') path += "index.html";
    auto file = root->read(path);
    if (!file) {
      // "/docs" is redirected when "docs/index.html" exists. With the closing slash in the
      // address, the page's relative links resolve inside the folder.
      if (!req.path.ends_with("/") && root->read(path + "/index.html")) {
        w.status = 301;
        w.setHeader("Location", req.path + "/");
        return;
      }
      w.error(404, "404 page not found");
      return;
    }
    serveContent(req, w, path, *file->bytes, file->modified);
  };
}

http::Handler BrandingHandler(const frontend::Branding& branding, frontend::UIPacks& packs,
                              http::Handler next) {
  return [&branding, &packs, next = std::move(next)](const http::Request& req,
                                                      http::Response& w) {
    if (req.path == "/" || req.path == "/index.html") {
      auto [root, pack] = packs.currentRoot();
      // A root without an index page falls out of this branch to the next handler.
      if (auto index = root->read("index.html")) {
        w.status = 200;
        w.setHeader("Content-Type", "text/html; charset=utf-8");
        if (pack) w.setHeader("Cache-Control", std::string(kNoStore));
        // The branded text differs from the stored file, so it is sent whole, without the file's
        // modification time or ranges.
        w.body = branding.brandIndex(*index->bytes);
        return;
      }
    } else if (req.path == "/favicon.ico") {
      // The icon path does not fall through to the next handler, so a favicon.ico inside a pack is
      // not reached this way.
      if (branding.icon().empty()) {
        w.error(404, "404 page not found");
        return;
      }
      w.setHeader("Cache-Control", "public, max-age=86400");
      serveContent(req, w, "favicon.ico", branding.icon(), std::nullopt);
      return;
    }
    next(req, w);
  };
}

}  // namespace zv::api
