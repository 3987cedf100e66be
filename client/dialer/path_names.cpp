/*
 * Turns a comma-separated path list into distinct path names, and tests, reports and shortens
 * names; nothing here keeps state between calls.
 */
#include "client/dialer/path_names.h"

#include <algorithm>

#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::dialer {

bool isRelayPath(std::string_view name) {
  return name == "relay-wss" || name == "relay-tcp" || name == "relay-udp";
}

bool isPathName(std::string_view name) {
  return std::find(kPathNames.begin(), kPathNames.end(), name) != kPathNames.end();
}

std::vector<std::string> expandPathList(std::string_view list) {
  std::vector<std::string> out;
  auto add = [&](std::string_view name) {
    // A name keeps the place of its first mention, so "nat,relay,nat" gives nat and then the three
    // relay paths.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  };
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; start == size is still a valid,
  // empty substr.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    auto piece = text::trimAsciiSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    if (piece == "relay") {
      add("relay-wss");
      add("relay-tcp");
      add("relay-udp");
    } else if (piece == "holepunch") {
      add("nat");
    } else {
      add(piece);
    }
  }
  return out;
}

std::string unknownPathText(std::string_view name) {
  return "unknown path " + text::goQuote(name) +
         " (valid: relay-wss, relay-tcp, relay-udp, nat-wss, nat, lan; aliases: relay, "
         "holepunch)";
}

std::string_view shortPeer(std::string_view id) {
  // The result is a view into id, so the caller must keep that text alive.
  return id.size() <= 10 ? id : id.substr(id.size() - 10);
}

}  // namespace zv::dialer
