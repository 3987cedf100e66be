// An HTTP/1.1 server for the program's local endpoints (the management API, profiling).
// A Listener is bound first (so a caller learns at once whether the port is free and which
// port it got), then serve() answers requests on it until the context is cancelled. Every
// connection runs on its own thread and calls the handler there, so handlers may block;
// a request body over 64 MiB or a header over 64 KiB ends the connection with 413/431.
#pragma once

#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/result.h"
#include "core/http/http.h"

namespace zv::http {

class Listener {
 public:
  // Binds a TCP listener on "host:port" (an empty host is every address; port 0 any port).
  static Result<Listener> bind(std::string_view hostport);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound address as host:port, IPv6 hosts in brackets: "127.0.0.1:34120".
  std::string addr() const;
  unsigned short port() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  friend Status serve(ContextPtr ctx, Listener listener, Handler handler);
  std::unique_ptr<Impl> impl_;
};

// Serves until ctx is cancelled: stops accepting, ends open connections and waits for their
// threads. Returns an error only when accepting fails for another reason.
Status serve(ContextPtr ctx, Listener listener, Handler handler);

}  // namespace zv::http
