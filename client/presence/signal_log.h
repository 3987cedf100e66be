// The standard line about a new connection to the signal server. The caller (the signal loop
// or the dialer's registry requests) looks up what it knows of the connection; this formats
// and logs it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::presence {

struct SignalConnFacts {
  std::string label;                   // the log area, such as "listener"
  std::string signalPeerId;            // base58
  std::string webURL;                  // where the signal was discovered; empty for -signal
  std::vector<std::string> connAddrs;  // the addresses of the connections to the signal
  std::string version;                 // what the signal reported; empty when nothing
};

std::string signalConnLine(const SignalConnFacts& f);
void logSignalConn(const SignalConnFacts& f);

}  // namespace zv::presence
