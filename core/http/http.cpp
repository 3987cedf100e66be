/*
 * Dispatches parsed requests through a table of routes and holds the query, header and address
 * helpers around it. Mux::serve runs the filters, looks up the route and calls its handler, or
 * passes a streaming route to serveBodyInMemory. Registration changes the table without a lock,
 * while lookups hand out pointers into it, so routes are added before serving starts.
 */
#include "core/http/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/http/body.h"

namespace zv::http {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can have.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // Both digits must lie inside the string: "%2B" becomes 2 * 16 + 11 = 43, a "+", while a
      // trailing "%2" stays as it is. Decoded characters are not decoded again.
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // A literal "+" is written as "%2B", since a bare one would come back as a blank. The
      // unsigned c keeps bytes above 127 at two hex digits.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Request::query(std::string_view key) const {
  std::string_view q = rawQuery;
  // Splitting comes before decoding, so an escaped separator stays in the value: in "a=1&b=x%26y",
  // b is "x&y". A key without "=" gives the same empty result as a missing key.
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (queryUnescape(k) == key) return queryUnescape(v);
  }
  return {};
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

void Response::setHeader(std::string_view name, std::string value) {
  // Every match is removed before the new one is appended, so the header moves to the end of the
  // list.
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

void Response::error(int code, std::string_view text) {
  status = code;
  setHeader("Content-Type", "text/plain; charset=utf-8");
  setHeader("X-Content-Type-Options", "nosniff");
  body = std::string(text) + "\n";
  // Drops a file set earlier, so that the text is the only body.
  file.reset();
}

void Mux::handle(std::string pattern, Handler h) {
  routes_[std::move(pattern)] = Route{.handler = std::move(h)};
}

void Mux::handleBody(std::string pattern, BodyRoute route) {
  // The entry is shared and const, so copies of the Mux point at the same BodyRoute.
  routes_[std::move(pattern)] = Route{.body = std::make_shared<const BodyRoute>(std::move(route))};
}

void Mux::handleUpgrade(std::string pattern, UpgradeRoute route) {
  routes_[std::move(pattern)] =
      Route{.upgrade = std::make_shared<const UpgradeRoute>(std::move(route))};
}

void Mux::filter(Filter f) { filters_.push_back(std::move(f)); }

void Mux::add(const Mux& other) {
  // On an equal pattern the route from other wins.
  for (const auto& [pattern, r] : other.routes_) routes_[pattern] = r;
  filters_.insert(filters_.end(), other.filters_.begin(), other.filters_.end());
}

// The result points into routes_, so it must not outlive this Mux. An exact match wins at once;
// otherwise, with "/a/" and "/a/b/", the path "/a/b/c" takes the second, while "/a" matches
// neither.
const Route* Mux::route(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  const Route* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, r] : routes_) {
    if (!pattern.empty() && pattern.back() == '/' && path.starts_with(pattern) &&
        pattern.size() > bestLen) {
      best = &r;
      bestLen = pattern.size();
    }
  }
  return best;
}

bool Mux::filtersPass(const Request& head, Response& resp) const {
  for (const auto& f : filters_) {
    if (!f(head, resp)) return false;
  }
  return true;
}

void Mux::serve(const Request& req, Response& resp) const {
  // Filters come before the lookup, so they also see requests that end in 404.
  if (!filtersPass(req, resp)) return;
  const Route* r = route(req.path);
  if (!r) {
    resp.error(404, "404 page not found");
    return;
  }
  if (r->handler) {
    r->handler(req, resp);
  } else if (r->body) {
    detail::serveBodyInMemory(*r->body, req, resp);
  } else {
    resp.error(400, "400 bad request: this route takes a WebSocket connection");
  }
}

Handler Mux::handler() const {
  // The lambda owns a copy of the Mux, so it stays usable after the original is gone.
  return [mux = *this](const Request& req, Response& resp) { mux.serve(req, resp); };
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return makeError(Errc::kInvalid, fmt::format("address {}: {}", hp, why));
  };
  // The last colon splits: in "[::1]:80" it is at 5, right after the bracket at 4, giving "::1"
  // and "80".
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;  // where stray brackets are looked for
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      // "[::1]:80:90" has a colon after the bracket that isn't the last one; "[::1]x:80" has no
      // colon there. The check above guarantees that this character exists.
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    // The searches below start past the legitimate pair, so another bracket is an error.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    // Without brackets "::1" is ambiguous, so it is refused.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not checked: "h:" gives an empty one.
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Lets splitHostPort recover an IPv6 host: "::1" and "80" become "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace zv::http
