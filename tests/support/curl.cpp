/*
 * Runs the curl program as a child process and turns what it leaves behind into a CurlAnswer.
 * Headers, body and error output go to separate files in a scratch folder, which are read back
 * once the child is done; header() and all() then search the parsed headers without regard to
 * case.
 */
#include "tests/support/curl.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "tests/support/process.h"

namespace zv::test {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first, since std::equal would otherwise read past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string CurlAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  // A missing header and one with an empty value look the same to the caller.
  return {};
}

std::vector<std::string> CurlAnswer::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

CurlAnswer curl(std::vector<std::string> args, std::vector<std::string> launcher) {
  ScratchDir dir("curl");
  const fs::path head = dir.path() / "head", body = dir.path() / "body", err = dir.path() / "err";
  // The launcher's words come first, so it starts curl as its own command; the caller's arguments
  // follow the defaults.
  std::vector<std::string> argv = std::move(launcher);
  const std::vector<std::string> base{"/usr/bin/curl", "-s", "-S", "--max-time", "20",
                                      "-D", head.string(), "-o", body.string()};
  argv.insert(argv.end(), base.begin(), base.end());
  argv.insert(argv.end(), args.begin(), args.end());
  CurlAnswer a;
  {
    Child c(argv, {.stdoutFile = dir.path() / "out", .stderrFile = err});
    // Longer than curl's own 20 s limit, so a slow server normally shows as curl's exit code.
    a.exitCode = c.wait(std::chrono::seconds(30));
  }
  a.body = slurp(body);
  a.err = slurp(err);
  std::istringstream in(slurp(head));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      // Redirects and interim answers each write their own header block; clearing at every status
      // line keeps the last block only.
      a.headers.clear();
      std::istringstream status(line);
      std::string version;
      status >> version >> a.status;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Drops leading spaces: " text/html" becomes "text/html". For a blank value the search gives
    // npos and everything is erased.
    value.erase(0, value.find_first_not_of(' '));
    a.headers.emplace_back(line.substr(0, colon), value);
  }
  return a;
}

}  // namespace zv::test
