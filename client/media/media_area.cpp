/*
 * Decides who may see an attachment and describes the HTTP answer for it. The view and thumb
 * routes check that the request is local, resolve the file through the conversation, check its
 * kind and then hand over to serveMediaFile or serveThumbFile. viewUrl makes the same checks and
 * returns a link instead: a relative one to those routes, or a ticket link when the native window
 * has a loopback server. A ticket carries the resolved path, so media() goes from the ticket store
 * directly to serving.
 */
#include "client/media/media_area.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "client/media/media_types.h"
#include "core/http/http.h"
#include "core/httpserve/local_request.h"
#include "core/text/space.h"

namespace zv::media {
namespace {

constexpr std::string_view kCacheControl = "private, no-cache";

bool getOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

Answer useGet() {
  Answer a = plainText(405, "halvik: use GET");
  a.headers.insert(a.headers.begin(), {"Allow", "GET, HEAD"});
  return a;
}

bool local(const MediaRequest& req) {
  return httpserve::requestIsLocal(req.remoteAddr, req.fromNativeWindow);
}

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Names are compared exactly, case included, and the first match wins. The view points into this
// answer's headers, so it must not outlive them; a missing header reads as empty.
std::string_view Answer::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

Answer plainText(int status, std::string_view message) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  a.body = std::string(message) + "\n";
  return a;
}

Answer serveMediaFile(const httpserve::FileRequest& req, const std::string& path) {
  if (!getOrHead(req.method)) return useGet();
  // Not blocking on a FIFO that took the file's place; only regular files are served.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return plainText(404, "halvik: that file cannot be opened");
  struct stat st {};
  // The size and the time come from the open descriptor, so they describe the file whose bytes are
  // sent even if the path is replaced in the meantime.
  if (::fstat(fd.get(), &st) != 0) return plainText(404, "halvik: that file cannot be read");
  if (!S_ISREG(st.st_mode)) return plainText(404, "halvik: that file cannot be opened");

  const httpserve::FileAnswer fa =
      httpserve::answerFile(req, {.size = st.st_size, .modified = mtimeOf(st)});
  Answer a;
  // plainText brings its own Content-Type and nosniff, which is why nosniff is added below only
  // for a status under 400.
  if (fa.status >= 400) {
    a = plainText(fa.status, fa.errorText);
  } else {
    a.status = fa.status;
    // A 304 has no body, so it gets no Content-Type.
    if (fa.status != 304) {
      const std::string_view type = zvMediaType(path);
      a.headers.push_back(
          {"Content-Type", std::string(type.empty() ? "application/octet-stream" : type)});
    }
  }
  a.headers.push_back({"Cache-Control", std::string(kCacheControl)});
  if (fa.status < 400) a.headers.push_back({"X-Content-Type-Options", "nosniff"});
  a.headers.insert(a.headers.end(), fa.headers.begin(), fa.headers.end());
  // The descriptor moves into the answer only when there are bytes to send; otherwise it closes on
  // return.
  if (fa.length > 0) a.file = Answer::FileRange{std::move(fd), fa.offset, fa.length};
  return a;
}

// deps_ is declared before tickets_, so its clock can be read here, while the parameter has
// already been moved from. MediaDeps holds the clock by reference, so the clock must outlive the
// area.
MediaArea::MediaArea(MediaDeps deps) : deps_(std::move(deps)), tickets_(deps_.clock) {}

Result<std::string> MediaArea::attachmentPath(std::string_view peer, std::string_view path) const {
  return zvAttachmentPath(deps_.conversation, deps_.workDir, peer, path);
}

Result<std::string> MediaArea::keepSentCopy(const std::string& source,
                                            std::string_view name) const {
  // Calling an empty std::function would throw, so a missing allocator becomes an ordinary error.
  if (!deps_.allocateIn) return makeError(Errc::kFailed, "no folder for sent files");
  return media::keepSentCopy(deps_.workDir, deps_.allocateIn, source, name);
}

nlohmann::ordered_json MediaArea::viewUrl(const MediaRequest& req, std::string_view peer,
                                          std::string_view path, std::string_view thumb) {
  using nlohmann::ordered_json;
  if (!local(req)) {
    return ordered_json{
        {"error", "halvik is running on another machine, so its files are not opened here"}};
  }
  const std::string_view key = text::trimAsciiSpace(peer);
  auto abs = attachmentPath(key, path);
  if (!abs) return ordered_json{{"error", abs.error().text}};
  const std::string_view kind = zvMediaKind(*abs);
  if (kind.empty()) return ordered_json{{"error", "not a picture or a video"}};

  ordered_json out;
  out["kind"] = std::string(kind);
  // Only pictures have thumbnails: a video asked for with thumb=1 gets its own link.
  const bool thumbnail = thumb == "1" && kind == "image";
  if (thumbnail) {
    // Without a thumbnail the size is left out, but the link still names the thumbnail route,
    // which then serves the file itself.
    if (auto t = zvThumbFor(thumbs_, *abs)) {
      out["w"] = (*t)->w;
      out["h"] = (*t)->h;
    }
  }
  // The base is fetched once, so the check and the link use the same value. An empty base, as
  // before the loopback server runs, leads to the relative link.
  const std::string base = req.fromNativeWindow && deps_.loopbackBase ? deps_.loopbackBase() : "";
  if (!base.empty()) {
    auto ticket = tickets_.issue(*abs);
    if (!ticket) return ordered_json{{"error", ticket.error().text}};
    out["url"] = base + "/media?t=" + *ticket + (thumbnail ? "&thumb=1" : "");
  } else {
    // The link carries the path as it was passed in, not the absolute one, because the route looks
    // it up in the conversation again.
    out["url"] = std::string(thumbnail ? "/api/peers/file/thumb?" : "/api/peers/file/view?") +
                 "path=" + http::queryEscape(path) + "&peer=" + http::queryEscape(key);
    out["relative"] = true;
  }
  return out;
}

Answer MediaArea::view(const MediaRequest& req, std::string_view peer, std::string_view path) {
  if (!local(req)) return plainText(403, "halvik: not opened from another machine");
  auto abs = attachmentPath(text::trimAsciiSpace(peer), path);
  if (!abs) return plainText(404, "halvik: " + abs.error().text);
  // The kind is checked before the method, so a POST for a text file gets 415 and one for a
  // picture gets 405.
  if (zvMediaKind(*abs).empty()) return plainText(415, "halvik: not a picture or a video");
  return serveMediaFile(req.http, *abs);
}

Answer MediaArea::thumb(const MediaRequest& req, std::string_view peer, std::string_view path) {
  if (!local(req)) return plainText(403, "halvik: not opened from another machine");
  auto abs = attachmentPath(text::trimAsciiSpace(peer), path);
  if (!abs) return plainText(404, "halvik: " + abs.error().text);
  if (zvMediaKind(*abs) != "image") return plainText(415, "halvik: not a picture");
  return serveThumbFile(req.http, *abs);
}

Answer MediaArea::media(const MediaRequest& req, std::string_view ticket, std::string_view thumb) {
  // Neither the remote address nor the conversation is looked at here: holding a ticket that is
  // still valid is what grants access.
  auto path = tickets_.lookup(std::string(ticket));
  if (!path) return plainText(403, "halvik: that link has expired - open the file again");
  if (thumb == "1") return serveThumbFile(req.http, *path);
  return serveMediaFile(req.http, *path);
}

Answer MediaArea::serveThumbFile(const httpserve::FileRequest& req, const std::string& path) {
  // Checked first so that a refused method does not cause a thumbnail to be made.
  if (!getOrHead(req.method)) return useGet();
  auto t = zvThumbFor(thumbs_, path);
  // Pictures without a decoder and damaged pictures still show: as themselves.
  if (!t) return serveMediaFile(req, path);
  Answer a;
  a.headers = {{"Content-Type", (*t)->ctype},
               {"Cache-Control", std::string(kCacheControl)},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Length", std::to_string((*t)->body.size())}};
  // HEAD leaves the body empty but keeps the Content-Length a GET would have.
  if (req.method == "GET") a.body = (*t)->body;
  return a;
}

}  // namespace zv::media
