/*
 * Connects HTTP requests to the media area and its answers back to HTTP responses. Each handler
 * wraps the request in a local MediaRequestOf, passes its get() view with the query values to the
 * area, and writes the result as JSON or through writeAnswer. The peer routes go into the web
 * listener's table, while the ticket route goes straight onto a separate loopback mux. The area is
 * held by reference and must outlive both.
 */
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/media/media_area.h"

namespace zv::api {
namespace {

// The request facts the media area reads, holding the header values its views point into.
class MediaRequestOf {
 public:
  explicit MediaRequestOf(const http::Request& req)
      : req_(req),
        range_(req.header("Range")),
        ifRange_(req.header("If-Range")),
        ifMatch_(req.header("If-Match")),
        ifUnmodifiedSince_(req.header("If-Unmodified-Since")),
        ifNoneMatch_(req.header("If-None-Match")),
        ifModifiedSince_(req.header("If-Modified-Since")) {}

  // This platform has no native window, so no request comes from one.
  media::MediaRequest get() const {
    // The result refers to strings in this object and to fields of the request, so use it only
    // while both are alive. The handlers do so by keeping the wrapper in a named local until the
    // area has answered.
    return {.http = {.method = req_.method,
                     .range = range_,
                     .ifRange = ifRange_,
                     .ifMatch = ifMatch_,
                     .ifUnmodifiedSince = ifUnmodifiedSince_,
                     .ifNoneMatch = ifNoneMatch_,
                     .ifModifiedSince = ifModifiedSince_},
            .remoteAddr = req_.remoteAddr,
            .fromNativeWindow = false};
  }

 private:
  // A reference, not a copy: the wrapper must not outlive the handler call that received the
  // request.
  const http::Request& req_;
  const std::string range_, ifRange_, ifMatch_, ifUnmodifiedSince_, ifNoneMatch_, ifModifiedSince_;
};

// The area's answer as the server sends it: a range of a file goes out from the file.
void writeAnswer(media::Answer a, http::Response& w) {
  w.status = a.status;
  for (auto& h : a.headers) w.headers.emplace_back(std::move(h.name), std::move(h.value));
  w.body = std::move(a.body);
  // The descriptor moves into the shared FileBody, which keeps it for as long as the response or a
  // copy of it lives. Offset and length select the part to send: bytes 2-5 of a file are offset 2,
  // length 4.
  if (a.file) {
    w.file = std::make_shared<http::FileBody>(
        http::FileBody{std::move(a.file->fd), a.file->offset, a.file->length});
  }
}

}  // namespace

void registerMediaRoutes(listenerWeb& web, media::MediaArea& media) {
  web.addArea(Area::kPeers, [&media](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/peers/file/viewurl",
                      [&media](const http::Request& req, http::Response& w) {
                        const MediaRequestOf r(req);
                        writeJSON(w, media.viewUrl(r.get(), req.query("peer"), req.query("path"),
                                                   req.query("thumb")));
                      },
                      false});
    routes.push_back({"/api/peers/file/view",
                      [&media](const http::Request& req, http::Response& w) {
                        const MediaRequestOf r(req);
                        writeAnswer(media.view(r.get(), req.query("peer"), req.query("path")), w);
                      },
                      false});
    routes.push_back({"/api/peers/file/thumb",
                      [&media](const http::Request& req, http::Response& w) {
                        const MediaRequestOf r(req);
                        writeAnswer(media.thumb(r.get(), req.query("peer"), req.query("path")), w);
                      },
                      false});
  });
}

// This route takes a ticket in "t" in place of a peer and path, so the link itself names the file
// to serve.
void registerMediaTicketRoute(http::Mux& loopback, media::MediaArea& media) {
  loopback.handle("/media", [&media](const http::Request& req, http::Response& w) {
    const MediaRequestOf r(req);
    writeAnswer(media.media(r.get(), req.query("t"), req.query("thumb")), w);
  });
}

}  // namespace zv::api
