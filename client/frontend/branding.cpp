/*
 * Builds the window title from brand, role and host name, and rewrites an index page so that it
 * shows that title and links the icon. The language setting stands apart from this: a shared
 * string swapped atomically, null until the first choice is stored.
 */
#include "client/frontend/branding.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/text/space.h"

namespace zv::frontend {

std::string escapeMinimal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string systemHostName() {
  // One byte is held back and the buffer starts zeroed, so a name cut short still ends in NUL.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(text::trimAsciiSpace(buf));
}

Branding::Branding(std::string brand, std::string icon, std::function<std::string()> hostName)
    : brand_(std::move(brand)),
      icon_(std::move(icon)),
      lookUp_(hostName ? std::move(hostName) : systemHostName) {}

std::string Branding::hostName() const {
  // Callers racing on the first use wait here; afterwards host_ does not change, so it is read
  // without a lock. An empty name is kept too and not asked for again.
  std::call_once(hostOnce_, [this] { host_ = std::string(text::trimAsciiSpace(lookUp_())); });
  return host_;
}

std::string Branding::windowTitle(std::string_view roleTitle) const {
  std::string title = brand_;
  if (auto role = text::trimAsciiSpace(roleTitle); !role.empty()) {
    title += kTitleSeparator;
    title += role;
  }
  if (auto host = hostName(); !host.empty()) {
    title += kTitleSeparator;
    title += host;
  }
  return title;
}

std::string Branding::brandIndex(std::string_view pageIn) const {
  std::string page(pageIn);
  if (auto open = page.find("<title>"); open != std::string::npos) {
    if (auto close = page.find("</title>", open); close != std::string::npos) {
      // The 8 is the length of "</title>"; an unclosed title is left as it is.
      page.replace(open, close + 8 - open, "<title>" + escapeMinimal(currentTitle()) + "</title>");
    }
  }
  if (page.find("rel=\"icon\"") == std::string::npos &&
      page.find("rel='icon'") == std::string::npos) {
    // Goes right behind the opening head tag: 6 is the length of "<head>", and the space in "<head
    // " keeps "<header>" from matching. A page without a head gets no link.
    const std::string link = "\n  <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">";
    if (auto head = page.find("<head>"); head != std::string::npos) {
      page.insert(head + 6, link);
    } else if (auto headAttrs = page.find("<head "); headAttrs != std::string::npos) {
      if (auto end = page.find('>', headAttrs); end != std::string::npos) {
        page.insert(end + 1, link);
      }
    }
  }
  return page;
}

bool Branding::setLanguage(std::string_view value) {
  std::string v(text::trimAsciiSpace(value));
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v != "en" && v != "zh") return false;
  auto next = std::make_shared<const std::string>(v);
  auto prev = language_.load();
  // A failed exchange reloads prev, so if another thread has just stored the same language the
  // loop ends with false.
  while (!(prev && *prev == v)) {
    if (language_.compare_exchange_weak(prev, next)) return true;
  }
  return false;
}

std::string Branding::language() const {
  auto l = language_.load();
  return l ? *l : "en";
}

}  // namespace zv::frontend
