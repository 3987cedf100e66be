// "/api/log": the newest lines of the process log for the web application's log panel.
// ?since=N gives the lines numbered above N (at most the 300 newest) and "next", the number
// to pass as since next time; a missing or unreadable since counts as 0.
#pragma once

#include "client/api/web.h"
#include "core/http/http.h"

namespace zv::listener {

void handleLogTail(const http::Request& req, http::Response& w, api::WriteJSON writeJSON);

// Registers "/api/log" in the table's users-and-diagnostics area.
void registerLogTail(api::listenerWeb& web);

}  // namespace zv::listener
