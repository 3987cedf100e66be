// The layers point one way: core -> platform, libp2p -> p2p -> client areas -> api ->
// service -> entry -> cmd. This test reads every #include "..." of every source file and
// fails on one that points against the table below, naming the file, the line and the rule.
//
// Test sources (*_test.cpp, *_fuzz.cpp, *_bench.cpp) may also use the test helpers;
// tests/, tools/ and bench/ may use everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The layer a path (relative to the top of the tree) belongs to.
std::string layerOf(const std::string& path) {
  auto starts = [&](std::string_view p) { return path.rfind(p, 0) == 0; };
  if (starts("core/testing/") || starts("libp2p/testing/") || starts("tests/support/")) {
    return "test-helpers";
  }
  if (starts("core/")) return "core";
  if (starts("platform/")) return "platform";
  if (starts("libp2p/")) return "libp2p";
  if (starts("p2p/")) return "p2p";
  if (starts("client/api/")) return "api";
  if (starts("client/service/")) return "service";
  if (starts("client/entry/")) return "entry";
  if (starts("client/cmd/")) return "cmd";
  if (starts("client/")) return "area";
  if (starts("tests/") || starts("tools/") || starts("bench/")) return "outside";
  return "unknown";
}

// What each layer may include (besides the standard library and third-party headers).
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"core", {"core"}},
      {"platform", {"core", "platform"}},
      {"libp2p", {"core", "libp2p"}},
      {"p2p", {"core", "libp2p", "p2p"}},
      {"area", {"core", "platform", "libp2p", "p2p", "area"}},
      {"api", {"core", "platform", "libp2p", "p2p", "area", "api"}},
      {"service", {"core", "platform", "libp2p", "p2p", "area", "api", "service"}},
      {"entry", {"core", "platform", "libp2p", "p2p", "area", "api", "service", "entry"}},
      {"cmd", {"core", "entry"}},
      {"test-helpers", {"core", "platform", "libp2p", "p2p", "test-helpers"}},
  };
  return table;
}

// Folders inside a layer that must not include one another's way: the stack's interfaces
// (libp2p/net) sit under both the transports and the host.
const std::vector<std::pair<std::string, std::string>>& forbiddenInside() {
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"libp2p/net/", "libp2p/transport/"},
      {"libp2p/net/", "libp2p/host/"},
      {"libp2p/transport/", "libp2p/host/"},
  };
  return pairs;
}

bool isTestSource(const std::string& path) {
  static const std::regex kTest(R"(_(test|fuzz|bench)\.(cpp|h)$|_test_util\.h$)");
  return std::regex_search(path, kTest);
}

// Why `from` may not include `to`; nothing when it may.
std::optional<std::string> violation(const std::string& from, const std::string& to) {
  const std::string a = layerOf(from), b = layerOf(to);
  if (b == "unknown") return std::nullopt;  // generated or third-party
  for (const auto& [src, dst] : forbiddenInside()) {
    if (from.rfind(src, 0) == 0 && to.rfind(dst, 0) == 0) {
      return src + " may not include " + dst;
    }
  }
  if (a == "outside") return std::nullopt;
  // The API stays out of every header but its own: what an area or the composition root
  // offers is not shaped by HTTP.
  if (b == "api" && a != "api" && from.ends_with(".h")) {
    return std::string("only client/api headers may include the API");
  }
  if (b == "test-helpers" && isTestSource(from)) return std::nullopt;
  if (isTestSource(from) && a == "test-helpers") return std::nullopt;
  auto it = allowed().find(a);
  if (it == allowed().end()) return "file outside every layer";
  if (it->second.count(b)) return std::nullopt;
  return "layer " + a + " may not include layer " + b;
}

TEST(IncludeLayers, RuleTableCatchesTheEdgesThatMatter) {
  struct Case {
    const char* from;
    const char* to;
    bool ok;
  } cases[] = {
      {"core/room/room.cpp", "core/text/base32.h", true},
      {"core/room/room.cpp", "libp2p/multiformats/base32.h", false},
      {"core/proc/proc.cpp", "platform/desktop/desktop.h", false},
      {"core/p2p/p2p.h", "libp2p/host/host.h", false},
      {"core/json/gojson.h", "client/access/grants.h", false},
      {"libp2p/host/host.cpp", "libp2p/transport/tcp_transport.h", true},
      {"libp2p/transport/upgrade.h", "libp2p/host/host.h", false},
      {"libp2p/transport/upgrade.h", "libp2p/net/connection.h", true},
      {"libp2p/net/stream.h", "libp2p/transport/pipe.h", false},
      {"libp2p/host/host.h", "p2p/base/p2p.h", false},
      {"p2p/base/p2p.h", "libp2p/host/host.h", true},
      {"p2p/base/p2p.h", "client/access/grants.h", false},
      {"client/measure/relay_legs.h", "p2p/speedwire/wire.h", true},
      {"client/measure/relay_legs.h", "client/api/web.h", false},
      {"client/measure/relay_legs.h", "client/service/listener_app.h", false},
      {"client/api/routes/measure.cpp", "client/measure/relay_legs.h", true},
      {"client/api/router.h", "client/service/listener_app.h", false},
      {"client/service/listener_app.cpp", "client/api/routes/routes.h", true},
      {"client/service/run_listener.h", "client/api/web.h", false},
      {"client/entry/entry.cpp", "client/service/run_listener.h", true},
      {"client/access/grants.cpp", "core/testing/eventually.h", false},
      {"client/access/grants_test.cpp", "core/testing/eventually.h", true},
      {"client/access/grants_test.cpp", "client/api/web.h", false},
      {"tests/signal/program_process_test.cpp", "client/service/listener_app.h", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!violation(c.from, c.to).has_value(), c.ok) << c.from << " -> " << c.to;
  }
}

TEST(IncludeLayers, EveryIncludeOfTheTreeFollowsTheTable) {
  const fs::path root = ZV_SOURCE_DIR;
  static const std::regex kInclude(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const char* top : {"core", "platform", "libp2p", "p2p", "client", "tests", "tools"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file()) continue;
      const auto ext = e.path().extension();
      if (ext != ".h" && ext != ".cpp" && ext != ".cc") continue;
      const std::string rel = fs::relative(e.path(), root).generic_string();
      if (rel.find("node_modules/") != std::string::npos) continue;
      ++files;
      std::ifstream in(e.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        std::smatch m;
        if (!std::regex_search(line, m, kInclude)) continue;
        if (auto why = violation(rel, m[1].str())) {
          found.push_back(rel + ":" + std::to_string(n) + " includes " + m[1].str() + ": " + *why);
        }
      }
    }
  }
  EXPECT_GT(files, 100u);  // the walk found the tree
  std::string report;
  for (const auto& f : found) report += "\n  " + f;
  EXPECT_TRUE(found.empty()) << found.size() << " forbidden include(s):" << report;
}

// Client code runs its background work on the shared runtime (core/runtime): it starts no
// threads of its own.
TEST(IncludeLayers, ClientCodeStartsNoThreads) {
  const fs::path root = ZV_SOURCE_DIR;
  static const std::regex kThread(R"(\bstd::(thread|jthread)\b|\bpthread_create\b)");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root / "client")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root).generic_string();
    const auto ext = e.path().extension();
    if ((ext != ".h" && ext != ".cpp") || isTestSource(rel)) continue;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const auto code = line.substr(0, line.find("//"));
      if (std::regex_search(code, kThread)) found.push_back(rel + ":" + std::to_string(n));
    }
  }
  std::string report;
  for (const auto& f : found) report += "\n  " + f;
  EXPECT_TRUE(found.empty()) << "threads started in client code:" << report;
}

}  // namespace
