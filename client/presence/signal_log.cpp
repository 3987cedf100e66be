/*
 * Builds the connection line and passes it to the process log; building is separate so the text
 * can be had without logging.
 */
#include "client/presence/signal_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/proclog/proclog.h"

namespace zv::presence {

std::string signalConnLine(const SignalConnFacts& f) {
  return fmt::format(
      "[{}] connected to signal {}: from {} via [{}] (signal {})", f.label, f.signalPeerId,
      f.webURL.empty() ? "-signal (no web discovery)" : f.webURL, fmt::join(f.connAddrs, " "),
      f.version.empty() ? "version unknown (an older signal does not report one)" : f.version);
}

void logSignalConn(const SignalConnFacts& f) { proclog::Log(signalConnLine(f)); }

}  // namespace zv::presence
