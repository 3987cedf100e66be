// Serving the web front end's files: the current user-interface root (a pack or the built-in
// files) with the branding of the index page and the program's icon at "/favicon.ico".
//
// Files are answered with their type from the name's extension, single byte ranges and, when
// the file has a modification time, Last-Modified and If-Modified-Since. A folder path serves
// its index page; a folder named without its closing slash is redirected to it. Folders are
// not listed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/frontend/branding.h"
#include "client/frontend/uipacks.h"
#include "core/base/clock.h"
#include "core/http/http.h"

namespace zv::api {

// The Content-Type for a file name ("text/html; charset=utf-8", ...).
std::string contentTypeFor(std::string_view name);

// Answers with the bytes of one file (GET or HEAD; any other method is treated as GET).
void serveContent(const http::Request& req, http::Response& w, std::string_view name,
                  const std::string& bytes, std::optional<WallTime> modified);

// The current root's files; every answer carries Cache-Control "no-store, must-revalidate"
// while a pack is active.
http::Handler FileHandler(frontend::UIPacks& packs);

// "/" and "/index.html": the current root's index page, branded (else `next`);
// "/favicon.ico": the program's icon (404 without one); every other path: `next`.
http::Handler BrandingHandler(const frontend::Branding& branding, frontend::UIPacks& packs,
                              http::Handler next);

}  // namespace zv::api
