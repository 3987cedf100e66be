// The listener's run: everything after the process is booted until the front end ends.
// It arms the exit steps (closing the run log), pre-binds the management listener of the
// browser mode, builds the listener host and the application object (the run-log upload is
// switched on once the peer id is known), registers the management routes and runs the
// front end.
#pragma once

#include <optional>
#include <string>

#include "client/api/web.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/http/server.h"

namespace zv::listener {

inline constexpr std::string_view kWindowMode = "window";  // the native-window mode

struct ListenerParams {
  int64_t port = 0;
  int64_t wsPort = 443;
  std::string signal, web, account, dirRoot = ".", room, mode, region, tenant;
  std::string uploadBase;  // the run-log upload base chosen by the entry (may be empty)
};

// Returns when the front end ends (the context was cancelled); an error when the listener
// could not start.
Status runListener(ContextPtr ctx, const ListenerParams& p);

// Runs the front end for the mode: the native window (unavailable here: it falls back to the
// browser mode) or the browser mode, which serves until ctx ends. When serving fails the
// listener goes on without a user interface until ctx ends.
void launchListenerUI(ContextPtr ctx, std::string_view mode, api::listenerWeb& web,
                      std::optional<http::Listener> prebound);

}  // namespace zv::listener
