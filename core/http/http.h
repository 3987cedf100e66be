// Plain HTTP types shared by the program's servers and clients, free of any HTTP library:
// a request as the server parsed it, the answer a handler fills in, an exact-path router,
// and the address and query helpers that follow Go's net and net/url rules.
// The server (server.h) and the client (client.h) keep Beast in their own .cpp files.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace zv::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the decoded path
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string remoteAddr;  // host:port of the peer

  // The first value of a query key, decoded; empty when missing.
  std::string query(std::string_view key) const;
  // The first value of a header, compared without case; empty when missing.
  std::string header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every earlier value of the header (names compared without case).
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
  // A plain-text answer with a status, as Go's http.Error writes it.
  void error(int code, std::string_view text);
};

using Handler = std::function<void(const Request&, Response&)>;

// Routes by exact path; a pattern ending in "/" also takes every path below it, and of two
// matching patterns the longer one wins. Anything unmatched gets 404 "404 page not found".
class Mux {
 public:
  void handle(std::string pattern, Handler h);
  void serve(const Request& req, Response& resp) const;
  Handler handler() const;
  bool has(std::string_view pattern) const { return routes_.count(std::string(pattern)) > 0; }

 private:
  std::map<std::string, Handler> routes_;
};

// Go's net.SplitHostPort: "host:port", "[v6]:port"; brackets are removed from the host.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// Percent-decoding of a query component ("+" is a blank). Bad escapes are kept as typed.
std::string queryUnescape(std::string_view s);
// Percent-encoding of a query component.
std::string queryEscape(std::string_view s);

}  // namespace zv::http
