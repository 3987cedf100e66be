// zvtool roomid TOKEN: prints the room id of a circle token.
#include <cstdio>

#include "core/room/room.h"
#include "tools/zvtool/command.h"

namespace {

int roomId(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: zvtool roomid TOKEN\n");
    return 2;
  }
  std::printf("%s\n", zv::room::ID(args[0]).c_str());
  return 0;
}

}  // namespace

ZV_TOOL_COMMAND("roomid", "TOKEN: print the room id of a circle token", roomId);
