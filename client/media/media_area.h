// The media area: what the user interface needs to show the pictures and videos of a
// conversation. It answers the three local routes ("/api/peers/file/viewurl", ".../view",
// ".../thumb") and the loopback server's "/media", hands out the tickets of that server,
// keeps the thumbnail cache, and keeps the files the user sent.
//
// No HTTP here: each answer is a description (status, headers, a body or a range of an open
// file) that the route writes with its own server. The routes pass the request's method,
// its range and conditional headers, its remote address and whether it came from the native
// window.
//
// Only requests from this machine are answered (requestIsLocal: the native window, or a
// loopback remote address; a request without a remote address is refused), and only files
// that a line of the named conversation carries are opened.
//
// Threads: every method may be called from any thread at once; the ticket store and the
// thumbnail cache guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/media/attachments.h"
#include "client/media/sent_copy.h"
#include "client/media/thumbs.h"
#include "client/media/tickets.h"
#include "core/base/clock.h"
#include "core/base/unique_fd.h"
#include "core/httpserve/file_answer.h"

namespace zv::media {

struct MediaDeps {
  // The conversation's attachments (the chat area); empty until the chat area exists.
  ConversationFiles conversation;
  // The process's working directory: relative attachment paths and "sent" live there.
  std::string workDir;
  const Clock& clock;
  // zvLoopbackHTTPBase: "http://127.0.0.1:<port>" while the native window's loopback server
  // runs, else "". Empty function: never.
  std::function<std::string()> loopbackBase;
  // The file area's allocateIn, for keepSentCopy.
  AllocateIn allocateIn;
};

// What a route gets from the request.
struct MediaRequest {
  httpserve::FileRequest http;  // method, Range and the conditional headers
  std::string_view remoteAddr;  // as the server saw it ("host:port")
  bool fromNativeWindow = false;
};

// What a route sends: the status, the headers, then `body`, or `file.length` bytes of
// `file.fd` from `file.offset`. A HEAD answer has neither but keeps its Content-Length.
struct Answer {
  struct FileRange {
    UniqueFd fd;
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };
  int status = 200;
  std::vector<httpserve::Header> headers;
  std::string body;
  std::optional<FileRange> file;

  std::string_view header(std::string_view name) const;
};

// A plain-text answer: the message and a line feed, "text/plain; charset=utf-8".
Answer plainText(int status, std::string_view message);

// Serves one file with ranges and conditions; only GET and HEAD ("halvik: use GET"); 404
// "halvik: that file cannot be opened" / "... cannot be read".
Answer serveMediaFile(const httpserve::FileRequest& req, const std::string& path);

class MediaArea {
 public:
  explicit MediaArea(MediaDeps deps);

  // "/api/peers/file/viewurl": a JSON object, always with status 200.
  nlohmann::ordered_json viewUrl(const MediaRequest& req, std::string_view peer,
                                 std::string_view path, std::string_view thumb);
  // "/api/peers/file/view".
  Answer view(const MediaRequest& req, std::string_view peer, std::string_view path);
  // "/api/peers/file/thumb".
  Answer thumb(const MediaRequest& req, std::string_view peer, std::string_view path);
  // "/media" of the loopback server: the query's "t" and "thumb".
  Answer media(const MediaRequest& req, std::string_view ticket, std::string_view thumb);

  // The thumbnail, or the file itself when no thumbnail can be made. Never ranged.
  Answer serveThumbFile(const httpserve::FileRequest& req, const std::string& path);

  Result<std::string> attachmentPath(std::string_view peer, std::string_view path) const;
  // Keeps a sent upload in "sent" (see sent_copy.h).
  Result<std::string> keepSentCopy(const std::string& source, std::string_view name) const;

  zvMediaTicketStore& tickets() { return tickets_; }
  zvThumbCacheT& thumbs() { return thumbs_; }

 private:
  MediaDeps deps_;
  zvMediaTicketStore tickets_;
  zvThumbCacheT thumbs_;
};

}  // namespace zv::media
