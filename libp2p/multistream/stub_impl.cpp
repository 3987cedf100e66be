/*
 * Supplies placeholder definitions for the negotiators, so that code using their header can be
 * built without the real state machines. The constructors store their arguments but queue no
 * header, and both feed() functions fail with kUnsupported. appendMessage leaves its buffer
 * unchanged and gives the caller no sign of it.
 */
#include "libp2p/multistream/negotiator.h"

namespace libp2p::multistream {
namespace {
zv::Error unimpl() { return zv::makeError(zv::Errc::kUnsupported, "unimplemented"); }
}  // namespace
void appendMessage(Bytes&, std::string_view) {}
DialerNegotiator::DialerNegotiator(std::vector<std::string> p) : prefs_(std::move(p)) {}
zv::Result<FeedResult> DialerNegotiator::feed(BytesView) { return unimpl(); }
BytesView DialerNegotiator::toSend() const { return {}; }
void DialerNegotiator::sent(std::size_t) {}
std::optional<std::string_view> DialerNegotiator::agreed() const { return {}; }
ListenerNegotiator::ListenerNegotiator(Supported s, Lister l)
    : supported_(std::move(s)), lister_(std::move(l)) {}
zv::Result<FeedResult> ListenerNegotiator::feed(BytesView) { return unimpl(); }
BytesView ListenerNegotiator::toSend() const { return {}; }
void ListenerNegotiator::sent(std::size_t) {}
std::optional<std::string_view> ListenerNegotiator::agreed() const { return {}; }
}  // namespace libp2p::multistream
