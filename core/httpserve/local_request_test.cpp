#include "core/httpserve/local_request.h"

#include <gtest/gtest.h>

namespace zv::httpserve {
namespace {

TEST(RequestIsLocal, LoopbackOnlyAndNeverWithoutAnAddress) {
  struct Case {
    std::string_view addr;
    bool window;
    bool local;
  } cases[] = {
      {"127.0.0.1:51234", false, true},
      {"127.8.9.10:1", false, true},
      {"[::1]:8080", false, true},
      {"[::ffff:127.0.0.1]:9", false, true},
      {"127.0.0.1", false, true},  // no port: the whole address is the host
      {"::1", false, true},
      {"10.0.0.2:51234", false, false},
      {"[fe80::1]:80", false, false},
      {"[::ffff:10.0.0.1]:9", false, false},
      {"localhost:80", false, false},  // names are not addresses
      {"128.0.0.1:80", false, false},
      {"", false, false},  // a server that lost the address: refused
      {"", true, true},    // the native window's marker decides alone
      {"10.0.0.2:5", true, true},
      {"garbage", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestIsLocal(c.addr, c.window), c.local) << "'" << c.addr << "' " << c.window;
  }
}

}  // namespace
}  // namespace zv::httpserve
