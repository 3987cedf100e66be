// Small Linux layers for facilities the program expects of its desktop platform:
// whether the process runs under the service manager, opening an address in the browser,
// and starting the program's own executable again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace zv::platform {

// True when systemd started this process as a service (INVOCATION_ID or NOTIFY_SOCKET in
// the environment), or when HALVIK_UNDER_SERVICE_MANAGER is "1" (for tests). The explicit
// variable set to "0" overrides the systemd variables.
bool RunsUnderServiceManager();

// Opens the address in the user's browser without waiting: $BROWSER first (a command; "%s"
// stands for the address, else the address is its last argument), then xdg-open. Errors are
// ignored, as the address has been printed already.
void OpenBrowser(std::string_view url);

// The path of the running executable (/proc/self/exe resolved).
Result<std::string> SelfExecutable();

// Starts a program with arguments, the same standard streams and working folder, and does
// not wait for it. Returns its process id.
Result<int> StartDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace zv::platform
