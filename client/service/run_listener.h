// The listener's run: everything after the process is booted until the front end ends.
// It arms the exit steps (closing the run log), pre-binds the management listener of the
// browser mode, builds the listener host and the application object (the run-log upload is
// switched on once the peer id is known), registers the management routes and runs the
// front end with its sign-in, guard, branding and user-interface packs.
#pragma once

#include <optional>
#include <string>

#include "client/admin/config.h"
#include "client/admin/signin.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "core/http/server.h"
#include "core/statedir/state_paths.h"

namespace zv::service {

inline constexpr std::string_view kWindowMode = "window";  // the native-window mode

struct ListenerParams {
  int64_t port = 0;
  int64_t wsPort = 443;
  std::string signal, web, account, dirRoot = ".", room, mode, region, tenant;
  std::string uploadBase;  // the run-log upload base chosen by the entry (may be empty)
  std::string channels;    // the outbound channel kinds, for the dialer (-channels)

  // The management front end.
  std::string adminAddr;                  // -adminaddr as given
  admin::Config admin;                    // certificate files; the password is in signin
  std::shared_ptr<admin::SignIn> signin;  // none: an open sign-in
  std::string uiPack;                     // -uipack, else HALVIK_UIPACK (untrimmed)
  bool underService = false;
  // Starts the native window's loopback server (the channel socket, "/media") even without
  // a window: the entry sets it from ZV_LOOPBACK_SOCKET=1.
  bool loopbackSocket = false;
  StatePaths paths = StatePaths::system();
};

// Returns when the front end ends (the context was cancelled); an error when the listener
// could not start.
Status runListener(ContextPtr ctx, const ListenerParams& p);

}  // namespace zv::service
