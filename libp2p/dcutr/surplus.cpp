/*
 * Two passes, since a relayed connection may precede the kept one: R0, D0, R0 keeps index 1 and
 * makes 0 and 2 closable.
 */
#include "libp2p/dcutr/surplus.h"

namespace libp2p::dcutr {

Surplus findSurplus(const std::vector<ConnectionPtr>& conns, bool extraDirect) {
  Surplus out;
  for (const auto& c : conns) {
    if (!c->isClosed() && !c->limited()) {
      out.kept = c;
      break;
    }
  }
  if (!out.kept) return out;
  for (const auto& c : conns) {
    // Open direct connections skipped here count as neither closable nor busy.
    if (c == out.kept || c->isClosed() || (!c->limited() && !extraDirect)) continue;
    if (c->streamCount() == 0) {
      out.closable.push_back(c);
    } else {
      ++out.busy;
    }
  }
  return out;
}

}  // namespace libp2p::dcutr
