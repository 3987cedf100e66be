// zvtool readframe: reads one length-prefixed JSON frame from standard input and prints its
// value as one JSON line, or the exact error text (exit code 1).
#include <unistd.h>

#include <cstdio>

#include "core/json/gojson.h"
#include "core/wire/frame.h"
#include "tools/zvtool/command.h"

namespace {

int readFrame(const std::vector<std::string>&) {
  zv::wire::FdReader in(STDIN_FILENO);
  auto v = zv::wire::ReadJSONFrame(in);
  if (!v) {
    std::printf("%s\n", v.error().text.c_str());
    return 1;
  }
  std::fputs(zv::json::MarshalLine(*v).c_str(), stdout);
  return 0;
}

}  // namespace

ZV_TOOL_COMMAND("readframe", "read one JSON frame from stdin; print its value or the error",
                readFrame);
