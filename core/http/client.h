// A one-shot HTTP(S) client for the program's small outbound calls (run-log uploads, the
// probe of a running copy). Each call opens a connection, sends one request and reads the
// status and at most maxBody bytes of the body; the whole exchange is bounded by timeout.
// HTTPS verifies the server against the system's trust store. Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace zv::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http://host[:port]/path?query or https://...
  std::string body;
  std::string contentType;                                   // sent when not empty
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields
  std::chrono::milliseconds timeout{2000};
  size_t maxBody = 1 << 20;  // the body is cut here, not refused
};

struct ClientResponse {
  int status = 0;
  std::string body;
  std::string reason;  // the status line's reason text ("Bad Gateway")
};

// Transport failures are errors ("dial tcp 127.0.0.1:9: connection refused", "timeout");
// any status the server sends is a response.
Result<ClientResponse> fetch(const ClientRequest& req);

}  // namespace zv::http
