/*
 * Takes the body of a streaming route to its destination and then runs the route's handler. A
 * BodyTarget is opened, written, finished and destroyed, in that order, and its destruction
 * deletes the temporary file. Errors on the way don't stop the handler; it finds them in the
 * upload's status.
 */
#include "core/http/body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/fd_io.h"

namespace zv::http::detail {

Result<std::unique_ptr<BodyTarget>> BodyTarget::open(const BodyRoute& route, const Request& head) {
  std::unique_ptr<BodyTarget> t(new BodyTarget());
  if (route.sink) {
    t->sink_ = route.sink(head);
    // A factory that returns null is a failure; the body doesn't fall back to a temporary file.
    if (!t->sink_) return makeError(Errc::kFailed, "the route has no place for the upload");
    return t;
  }
  std::string dir = route.tempDir;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env && *env ? env : "/tmp";
  }
  std::string pattern = dir + "/" + route.tempPrefix + "XXXXXX";
  // mkostemp replaces the X's in place, so pattern then holds the real name. On failure path_ is
  // still empty and the destructor removes nothing.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "create a temporary file in " + dir);
  t->fd_ = fd;
  t->path_ = std::move(pattern);
  return t;
}

BodyTarget::~BodyTarget() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status BodyTarget::write(std::string_view bytes) {
  if (sink_) return sink_->write(bytes);
  if (auto st = writeAllFd(fd_, bytes); !st) return wrap(st.error(), "write " + path_);
  return {};
}

Status BodyTarget::finish(Status how) {
  if (sink_) {
    sink_->finish(how);
    return how;
  }
  if (fd_ >= 0) {
    const int rc = ::close(fd_);
    // Cleared so that the destructor can't close a number that may have been reused.
    fd_ = -1;
    if (rc != 0 && how) return errnoError(errno, "close " + path_);
  }
  return how;
}

void runBodyHandler(const BodyRoute& route, Request req, std::shared_ptr<const Upload> upload,
                    Response& resp) {
  req.upload = std::move(upload);
  route.handler(req, resp);
}

void serveBodyInMemory(const BodyRoute& route, const Request& req, Response& resp) {
  if (route.admit && !route.admit(req, resp)) return;
  auto target = BodyTarget::open(route, req);
  if (!target) {
    auto up = std::make_shared<Upload>();
    up->status = std::move(target).error();
    runBodyHandler(route, req, std::move(up), resp);
    return;
  }
  auto up = std::make_shared<Upload>();
  std::string_view body = req.body;
  const bool tooLong = body.size() > route.maxBody;
  // With maxBody 10, a 12-byte body has its first 10 bytes written and then ends as kTooLarge;
  // exactly 10 bytes pass.
  if (tooLong) body = body.substr(0, route.maxBody);
  Status how = (*target)->write(body);
  if (how) {
    up->size = body.size();
    if (tooLong) how = makeError(Errc::kTooLarge, "the body is over the route's limit");
  }
  up->status = (*target)->finish(std::move(how));
  up->path = (*target)->path();
  up->sink = (*target)->sink();
  Request rest = req;
  rest.body.clear();
  // target must still be alive here, since the handler may read or rename the file at up->path.
  runBodyHandler(route, std::move(rest), std::move(up), resp);
}

}  // namespace zv::http::detail
