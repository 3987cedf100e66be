/*
 * Adds the routes that send a file to a peer and that list or purge transfers. An upload passes
 * through three callbacks: admit checks the peer id, sink begins a staged upload from the
 * request's head, and handler finishes it and answers. UploadSink carries the staged upload, or
 * the error that prevented it, from the second callback to the third. The other routes turn query
 * values into calls on the same PushSends, which is held by reference and must outlive them.
 */
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/files/push_sends.h"
#include "core/text/space.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::api {

namespace {

// The body's bytes go straight into the upload's staging file. A staging file that could
// not be made is remembered, so the handler can answer why.
class UploadSink final : public http::BodySink {
 public:
  explicit UploadSink(Result<std::unique_ptr<files::StagedUpload>> up) : up_(std::move(up)) {}
  Status write(std::string_view bytes) override {
    // up_ holds either a staged upload or an error, so it is tested before it is dereferenced.
    // Without a staging file, each write returns the stored error.
    if (!up_) return up_.error();
    return (*up_)->write(bytes);
  }
  Result<std::unique_ptr<files::StagedUpload>>& upload() { return up_; }

 private:
  Result<std::unique_ptr<files::StagedUpload>> up_;
};

// The request's Content-Length; -1 when it declares none.
std::int64_t declaredLength(const http::Request& req) {
  const std::string v(text::trimAsciiSpace(req.header("Content-Length")));
  std::int64_t n = -1;
  // The whole trimmed value must be one number: "512" gives 512, "512x" stops before the end, "-5"
  // is below zero, and empty or overflowing text sets ec. Those last three give -1.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && n >= 0 ? n : -1;
}

json::Json errorJson(const Error& e) { return json::Json{{"error", e.text}}; }

}  // namespace

void registerFileRoutes(listenerWeb& web, files::PushSends& sends) {
  web.addArea(Area::kPeers, [&sends](listenerWeb&, std::vector<Route>& routes) {
    http::BodyRoute upload;
    upload.maxBody = static_cast<std::uint64_t>(files::kUploadCap);
    // A peer id that does not decode is answered before any body byte is read.
    upload.admit = [](const http::Request& head, http::Response& w) {
      if (libp2p::PeerId::parse(text::trimAsciiSpace(head.query("peer")))) return true;
      writeJSON(w, json::Json{{"error", "bad peer id"}});
      return false;
    };
    // Only the request's head is available here, so the peer and name come from the query and the
    // size from the declared length, which may be -1.
    upload.sink = [&sends](const http::Request& head) -> std::unique_ptr<http::BodySink> {
      return std::make_unique<UploadSink>(
          sends.beginUpload(head.query("peer"), head.query("name"), declaredLength(head)));
    };
    upload.handler = [&sends](const http::Request& req, http::Response& w) {
      // A request with no upload, a null sink or a sink of another type ends as nullptr here and
      // gets the general staging error.
      auto* sink = req.upload ? dynamic_cast<UploadSink*>(req.upload->sink.get()) : nullptr;
      if (!sink) {
        writeJSON(w, json::Json{{"error", "could not stage the file"}});
        return;
      }
      auto& up = sink->upload();
      // The sink exists even when beginUpload failed, so its own error can be answered here.
      if (!up) {
        writeJSON(w, errorJson(up.error()));
        return;
      }
      // The body's status goes along with the upload, so finishUpload learns whether the body
      // arrived in full. The sink's upload has been moved from and must not be used again.
      writeJSON(
          w, files::sendAnswerJson(sends.finishUpload(std::move(up).value(), req.upload->status)));
    };
    routes.push_back({.path = "/api/peers/file/send", .mutates = true, .body = std::move(upload)});
    routes.push_back({"/api/peers/file/sendlocal",
                      [&sends](const http::Request& req, http::Response& w) {
                        writeJSON(w, files::sendAnswerJson(
                                         sends.sendLocal(req.query("peer"), req.query("path"))));
                      },
                      true});
    routes.push_back({"/api/peers/transfers",
                      [&sends](const http::Request& req, http::Response& w) {
                        writeJSON(w, sends.transfers(req.query("peer")));
                      },
                      false});
    routes.push_back({"/api/peers/transfers/purge",
                      [&sends](const http::Request& req, http::Response& w) {
                        if (!requirePost(req, w, PostOnly::kPlain405)) return;
                        const std::string id(text::trimAsciiSpace(req.query("id")));
                        if (id.empty()) {
                          w.error(400, "missing id");
                          return;
                        }
                        // Only the exact text "1" sets the file argument; "true" or a missing
                        // value leaves it false.
                        const std::string removed = sends.purge(id, req.query("file") == "1");
                        writeJSON(w, json::Json{{"ok", true}, {"removed", removed}});
                      },
                      true});
  });
}

}  // namespace zv::api
