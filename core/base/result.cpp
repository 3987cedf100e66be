#include "core/base/result.h"

#include <cstring>

namespace zv {

Error errnoError(int errnum, std::string_view context) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Errc kind = Errc::kIo;
  switch (errnum) {
    case ENOENT: kind = Errc::kNotFound; break;
    case EEXIST: kind = Errc::kExists; break;
    case EACCES:
    case EPERM: kind = Errc::kDenied; break;
    case ETIMEDOUT: kind = Errc::kTimeout; break;
    case ECANCELED: kind = Errc::kCancelled; break;
    case EPIPE:
    case ECONNRESET: kind = Errc::kClosed; break;
    case EINVAL: kind = Errc::kInvalid; break;
    default: break;
  }
  // System texts read in lower case here ("no such file or directory"), as the rest of
  // the system's messages do.
  std::string t = text;
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) {
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  }
  Error e{kind, std::move(t)};
  return context.empty() ? e : wrap(std::move(e), context);
}

}  // namespace zv
