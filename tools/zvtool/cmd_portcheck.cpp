// zvtool portcheck PORT: tells whether a local TCP port is listening and reachable from the
// network, with the sentence the program shows its user.
#include <cstdio>
#include <string>

#include "core/netlisten/netlisten.h"
#include "tools/zvtool/command.h"

namespace {

int portCheck(const std::vector<std::string>& args) {
  int port = -1;
  if (args.size() == 1) {
    try {
      std::size_t used = 0;
      port = std::stoi(args[0], &used);
      if (used != args[0].size()) port = -1;
    } catch (const std::exception&) {
      port = -1;
    }
  }
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: zvtool portcheck PORT (1-65535)\n");
    return 2;
  }
  const auto pc = zv::netlisten::Check(port);
  std::string addrs;
  for (const auto& a : pc.Addrs) addrs += (addrs.empty() ? "" : ", ") + a;
  std::printf("listening: %s\nexposed: %s\naddrs: %s\n%s\n", pc.Listening ? "true" : "false",
              pc.Exposed ? "true" : "false", addrs.c_str(), pc.Reason.c_str());
  return 0;
}

}  // namespace

ZV_TOOL_COMMAND("portcheck", "PORT: is a local TCP port listening, and reachable from the network",
                portCheck);
