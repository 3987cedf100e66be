// How a static file server answers a GET or HEAD for one file: byte ranges (206), the
// modification time as "Last-Modified", conditional requests on it (304, 412) and HEAD
// without a body. Pure: the server that asks opens the file, passes what it knows of the
// request and the file, and writes the answer itself; nothing here touches a socket.
//
//   auto a = answerFile({.method = req.method, .range = req.header("Range"), ...},
//                       {.size = st.st_size, .modified = mtime});
//   // send a.status and a.headers, then a.length bytes of the file from a.offset
//
// Rules (RFC 9110):
//   - conditions in the standard order: If-Match, If-Unmodified-Since (412), If-None-Match,
//     If-Modified-Since (304); dates compare to the second. There are no entity tags, so
//     If-Match and If-None-Match match only "*".
//   - Range "bytes=" with one satisfiable range gives 206 and Content-Range; none
//     satisfiable gives 416 with "bytes */size"; a header that does not parse, another unit,
//     or several satisfiable ranges give the whole file (a server may ignore a Range).
//   - If-Range with a date keeps the Range only when it equals Last-Modified; with an
//     entity tag the Range is dropped.
//   - HEAD gets the headers a GET would get and no body.
// Any thread may call these.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::httpserve {

using WallTime = std::chrono::system_clock::time_point;

// The request facts that matter; header values as received, empty when absent.
struct FileRequest {
  std::string_view method;  // "GET" or "HEAD"; any other gets 405
  std::string_view range;
  std::string_view ifRange;
  std::string_view ifMatch;
  std::string_view ifUnmodifiedSince;
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
};

struct FileFacts {
  std::int64_t size = 0;
  std::optional<WallTime> modified;  // none: no Last-Modified and no date conditions
};

struct Header {
  std::string name, value;
  bool operator==(const Header&) const = default;
};

struct FileAnswer {
  int status = 200;             // 200, 206, 304, 405, 412 or 416
  std::vector<Header> headers;  // Allow, Last-Modified, Accept-Ranges, Content-Range,
                                // Content-Length, as they apply
  std::int64_t offset = 0;      // the first byte of the file to send
  std::int64_t length = 0;      // how many bytes to send: 0 for HEAD and answers without body
  std::string errorText;        // for 405, 412 and 416: the plain-text answer's message

  // The value of a header of the answer, or "" (names as written here).
  std::string_view header(std::string_view name) const;
};

FileAnswer answerFile(const FileRequest& req, const FileFacts& file);

// "Sun, 06 Nov 1994 08:49:37 GMT", to the second.
std::string formatHttpDate(WallTime t);
// The three forms HTTP allows: IMF-fixdate, RFC 850 and asctime. None when it does not parse.
std::optional<WallTime> parseHttpDate(std::string_view text);

}  // namespace zv::httpserve
