// Certificates module: holds the log hook that certificate code reports through. The
// self-signed certificate of the TLS WebSocket leg is made by the listener host.
#pragma once

#include <string_view>

#include "core/base/logger.h"

namespace zv::certs {

// The hook that receives this module's log lines. An empty hook leaves it unchanged.
void SetLogger(LogHook hook);
// Sends a line to the hook (nowhere until one is set).
void log(std::string_view line);

}  // namespace zv::certs
