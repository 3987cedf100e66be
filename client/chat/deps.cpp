/*
 * Decides whether a grant permits chat now; unknown modes count as refusal.
 */
#include "client/chat/deps.h"

namespace zv::chat {

bool grantAllowsChat(const Grant& g, std::int64_t nowUnix) {
  if (g.mode == "forever") return true;
  return g.mode == "until" && g.until > 0 && g.until > nowUnix;
}

}  // namespace zv::chat
