// The server's side of streaming routes, shared by the network server and Mux::serve():
// the temporary file a body goes to, and the one sink interface both write through.
// Internal to core/http.
#pragma once

#include <memory>
#include <string>

#include "core/http/http.h"

namespace zv::http::detail {

// The sink a streaming route's body goes to: the route's own, or a new temporary file
// ("<dir>/<prefix>XXXXXX", 0600; dir empty: $TMPDIR, else /tmp). path() names the file
// (empty for a route's own sink).
class BodyTarget {
 public:
  static Result<std::unique_ptr<BodyTarget>> open(const BodyRoute& route, const Request& head);
  ~BodyTarget();  // removes the temporary file

  Status write(std::string_view bytes);
  // Closes the file (a close error becomes the body's error) and tells the sink.
  Status finish(Status how);
  const std::string& path() const { return path_; }
  const std::shared_ptr<BodySink>& sink() const { return sink_; }

 private:
  BodyTarget() = default;
  std::shared_ptr<BodySink> sink_;
  int fd_ = -1;
  std::string path_;
};

// A streaming route served from a body already in memory.
void serveBodyInMemory(const BodyRoute& route, const Request& req, Response& resp);

// Runs a handler with the upload facts filled in, then removes the temporary file.
void runBodyHandler(const BodyRoute& route, Request req, std::shared_ptr<const Upload> upload,
                    Response& resp);

}  // namespace zv::http::detail
