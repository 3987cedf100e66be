// Branding of the index page: whatever user interface is served, its page title becomes the
// program's title ("Zarvane · <host name>") and it links the program's own icon, served at
// "/favicon.ico". Also the interface language the API reports ("en" or "zh").
//
// The brand and the icon are fixed when the object is made; the host name is looked up once,
// on first use; the language is replaced atomically. Any thread may call any method.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zv::frontend {

inline constexpr std::string_view kTitleSeparator = " \u00b7 ";

class Branding {
 public:
  // hostName gives this machine's name (the system's when empty); it is asked once.
  Branding(std::string brand, std::string icon, std::function<std::string()> hostName = {});

  // The brand, then the trimmed role title and the host name when not empty, joined by " · ".
  std::string windowTitle(std::string_view roleTitle) const;
  std::string currentTitle() const { return windowTitle({}); }

  // The page with its title replaced by the current title and an icon link added when it
  // has none.
  std::string brandIndex(std::string_view page) const;

  // Stores "en" or "zh" (trimmed, any case); false when refused or unchanged.
  bool setLanguage(std::string_view value);
  std::string language() const;

  const std::string& icon() const { return icon_; }

 private:
  std::string hostName() const;

  const std::string brand_;
  const std::string icon_;
  const std::function<std::string()> lookUp_;
  mutable std::once_flag hostOnce_;
  mutable std::string host_;  // written once under hostOnce_
  std::atomic<std::shared_ptr<const std::string>> language_;
};

// "&", "<" and ">" as entities; quotes stay.
std::string escapeMinimal(std::string_view s);

// This machine's host name, trimmed; empty when it cannot be read.
std::string systemHostName();

}  // namespace zv::frontend
