// HTTP requests in process tests as a person would make them: curl, with any headers,
// cookie jars and TLS options, the answer's status, headers and body read back.
//
//   auto a = zv::test::curl({"-H", "Origin: http://evil.test", "-X", "POST", url});
//   EXPECT_EQ(a.status, 403);
//   EXPECT_EQ(a.header("X-Halvik-Reload"), "1");
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::test {

struct CurlAnswer {
  int exitCode = -1;  // curl's own: 0 when an answer came, 7 refused, 35 a TLS failure, ...
  int status = 0;     // the last answer's status (after any 100 Continue)
  std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
  std::string body;
  std::string err;  // curl's standard error

  // The first value of a header, compared without case; empty when missing.
  std::string header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// Runs curl (silent, 20 s at most) with the arguments; `launcher` runs before it
// ({"/usr/sbin/ip", "netns", "exec", "<namespace>"}).
CurlAnswer curl(std::vector<std::string> args, std::vector<std::string> launcher = {});

}  // namespace zv::test
