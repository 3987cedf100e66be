/*
 * Converts multiaddrs between text and their packed binary form, and cuts, joins and searches them
 * in binary. valueToBytes and valueToText hold the rules for each protocol's value, and
 * readComponent splits and checks one component. The factories validate their input before
 * constructing a Multiaddr, so the member functions walk bytes_ through forEach without reporting
 * errors. A new protocol with special value rules needs matching cases in both conversion
 * functions.
 */
#include "libp2p/multiaddr/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/multiformats/varint.h"

namespace libp2p {
namespace {

using multiaddr::ProtocolInfo;

zv::Error invalid(std::string why) { return zv::makeError(zv::Errc::kInvalid, std::move(why)); }

// A name-like value (dns names, zones, sni): non-empty, no '/', printable.
zv::Status checkName(std::string_view v, std::string_view proto) {
  if (v.empty()) return invalid("empty " + std::string(proto) + " value");
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned copy matters: where char is signed, bytes from 0x80 up would be negative and
    // fail the 0x21 test. As written, UTF-8 names pass, while spaces and control characters do
    // not.
    if (c == '/' || u < 0x21 || u == 0x7f) {
      return invalid("invalid character in " + std::string(proto) + " value");
    }
  }
  return {};
}

// Text -> binary value of one component.
zv::Result<Bytes> valueToBytes(const ProtocolInfo& p, std::string_view text) {
  switch (p.code) {
    case multiaddr::kIp4:
    case multiaddr::kIp6: {
      const int family = p.code == multiaddr::kIp4 ? AF_INET : AF_INET6;
      // Bounds the copy into buf. Its extra zeroed byte keeps the text terminated, which inet_pton
      // needs and a string_view does not promise.
      if (text.size() > INET6_ADDRSTRLEN)
        return invalid("invalid " + std::string(p.name) + " address");
      char buf[INET6_ADDRSTRLEN + 1] = {};
      std::memcpy(buf, text.data(), text.size());
      Bytes out(p.sizeBits / 8);
      if (inet_pton(family, buf, out.data()) != 1) {
        return invalid("invalid " + std::string(p.name) + " address \"" + std::string(text) + "\"");
      }
      return out;
    }
    case multiaddr::kTcp:
    case multiaddr::kUdp: {
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // from_chars stops at the first non-digit, so the end pointer must be checked to refuse
      // "80x". Leading zeros are refused to keep one spelling per port: "0" is accepted, "080" is
      // not. The empty test comes before text[0] is read.
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port > 65535 ||
          text[0] == '+' || (text.size() > 1 && text[0] == '0')) {
        return invalid("invalid port \"" + std::string(text) + "\"");
      }
      // Ports are stored high byte first: 4001 is 0x0fa1 and becomes 0f a1.
      return Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case multiaddr::kP2p: {
      auto id = PeerId::parse(text);
      if (!id) return std::move(id).error();
      return id->bytes();
    }
    case multiaddr::kCerthash: {
      auto raw = multibase::decode(text);
      if (!raw) return zv::wrap(std::move(raw).error(), "certhash");
      // Decoded only as a check that the bytes form a multihash; what gets stored is the raw bytes
      // including the multihash header. The multibase chosen in the text is not kept, and
      // valueToText writes base64url.
      auto mh = multihash::decode(*raw);
      if (!mh) return zv::wrap(std::move(mh).error(), "certhash");
      return std::move(*raw);
    }
    default:
      ZV_TRY_STATUS(checkName(text, p.name));
      return toBytes(text);
  }
}

// Binary -> text value of one component; also the validation of binary input.
zv::Result<std::string> valueToText(const ProtocolInfo& p, BytesView v) {
  switch (p.code) {
    case multiaddr::kIp4:
    case multiaddr::kIp6: {
      if (v.size() != static_cast<std::size_t>(p.sizeBits / 8)) return invalid("bad ip size");
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(p.code == multiaddr::kIp4 ? AF_INET : AF_INET6, v.data(), buf, sizeof buf);
      return std::string(buf);
    }
    case multiaddr::kTcp:
    case multiaddr::kUdp:
      if (v.size() != 2) return invalid("bad port size");
      // The shift binds tighter than the or, so 0f a1 gives 3840 | 161 = 4001.
      return std::to_string(unsigned{v[0]} << 8 | v[1]);
    case multiaddr::kP2p: {
      auto id = PeerId::fromBytes(v);
      if (!id) return std::move(id).error();
      return id->toBase58();
    }
    case multiaddr::kCerthash: {
      auto mh = multihash::decode(v);
      if (!mh) return zv::wrap(std::move(mh).error(), "certhash");
      return multibase::encode(multibase::Base::kBase64Url, v);
    }
    default:
      // Protocols without a value must leave before checkName, which refuses empty text.
      if (p.sizeBits == 0) return std::string();
      ZV_TRY_STATUS(checkName(asString(v), p.name));
      return std::string(asString(v));
  }
}

// The value is a view into the buffer that was read, so a RawComponent must not outlive that
// buffer. Code that keeps components copies the bytes, as components() does.
struct RawComponent {
  const ProtocolInfo* protocol;
  BytesView value;
  std::size_t size;  // bytes of the whole component
};

// Reads one component at the start of `in`.
zv::Result<RawComponent> readComponent(BytesView in) {
  auto code = varint::decode(in);
  if (!code) return zv::wrap(std::move(code).error(), "protocol code");
  const ProtocolInfo* p = multiaddr::protocolByCode(code->value);
  if (!p) return invalid("unknown protocol code " + std::to_string(code->value));
  std::size_t pos = code->size;
  std::size_t len = 0;
  if (p->sizeBits == multiaddr::kVariableSize) {
    auto l = varint::decode(in.subspan(pos));
    if (!l) return zv::wrap(std::move(l).error(), std::string(p->name) + " value length");
    // A coarse check on the full decoded number before it is narrowed to size_t; the exact check
    // against the remaining bytes follows below.
    if (l->value > in.size()) return invalid("truncated " + std::string(p->name) + " value");
    pos += l->size;
    len = static_cast<std::size_t>(l->value);
  } else {
    len = static_cast<std::size_t>(p->sizeBits / 8);
  }
  // Comparing by subtraction avoids overflow in pos + len, and pos cannot exceed in.size() because
  // those bytes were just read from it.
  if (in.size() - pos < len) return invalid("truncated " + std::string(p->name) + " value");
  RawComponent c{p, in.subspan(pos, len), pos + len};
  // The text is thrown away; the conversion is run for its checks, so a value that cannot be
  // printed is refused here. Since forEach reads through this function, each walk over an address
  // repeats that work.
  auto text = valueToText(*p, c.value);
  if (!text) return zv::wrap(std::move(text).error(), p->name);
  return c;
}

void appendComponent(Bytes& out, const ProtocolInfo& p, BytesView value) {
  varint::append(out, p.code);
  // Only variable-size values carry a length, which is how readComponent expects them. An IPv4
  // value is its four bytes straight after the code.
  if (p.sizeBits == multiaddr::kVariableSize) varint::append(out, value.size());
  append(out, value);
}

// Calls f(RawComponent) for each component of an address known to be valid.
template <class F>
void forEach(const Bytes& bytes, F&& f) {
  // An empty address yields no calls. The views passed to f point into bytes, which must stay
  // unchanged during the walk.
  BytesView in(bytes);
  while (!in.empty()) {
    auto c = readComponent(in);
    if (!c) return;  // cannot happen for a constructed Multiaddr
    f(*c);
    in = in.subspan(c->size);
  }
}

// Offsets at which each component starts, plus the end.
std::vector<std::size_t> boundaries(const Bytes& bytes) {
  std::vector<std::size_t> b;
  std::size_t off = 0;
  forEach(bytes, [&](const RawComponent& c) {
    b.push_back(off);
    off += c.size;
  });
  b.push_back(off);
  return b;
}

}  // namespace

// A protocol without a value and a failed conversion both give an empty string, so callers cannot
// tell them apart here.
std::string Multiaddr::Component::valueText() const {
  auto t = valueToText(*protocol, value);
  return t ? std::move(*t) : std::string();
}

zv::Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  const auto fail = [&](std::string why) {
    // Long input is clipped to 200 characters so that an error message stays short.
    const std::string shown =
        text.size() > 200 ? std::string(text.substr(0, 200)) + "..." : std::string(text);
    return invalid("invalid multiaddr \"" + shown + "\": " + why);
  };
  // Limits the work before any parsing; the binary size has its own limit, checked once everything
  // is encoded.
  if (text.size() > kMaxTextSize) return fail("too long");
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text == "/") return fail("empty multiaddr");
  if (text[0] != '/') return fail("must begin with /");
  Bytes out;
  std::string_view rest = text.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const ProtocolInfo* p = multiaddr::protocolByName(name);
    if (!p) return fail("unknown protocol \"" + std::string(name) + "\"");
    // No text is consumed as a value, so the segment after a name such as p2p-circuit is read as
    // the next protocol name.
    if (p->sizeBits == 0) {
      appendComponent(out, *p, {});
      continue;
    }
    if (rest.empty() && slash == std::string_view::npos) {
      return fail("missing value for " + std::string(p->name));
    }
    const auto next = rest.find('/');
    const std::string_view value = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    auto bytes = valueToBytes(*p, value);
    if (!bytes) return fail(std::move(bytes).error().text);
    appendComponent(out, *p, *bytes);
  }
  if (out.size() > kMaxSize) return fail("too long");
  return Multiaddr(std::move(out));
}

zv::Result<Multiaddr> Multiaddr::fromBytes(BytesView bytes) {
  const auto fail = [](std::string why) { return invalid("invalid multiaddr bytes: " + why); };
  if (bytes.empty()) return fail("empty multiaddr");
  if (bytes.size() > kMaxSize) return fail("too long");
  BytesView in = bytes;
  // The whole input is checked before anything is copied; one bad component rejects the address.
  // Each component takes at least its code, so the loop always advances.
  while (!in.empty()) {
    auto c = readComponent(in);
    if (!c) return fail(std::move(c).error().text);
    in = in.subspan(c->size);
  }
  return Multiaddr(Bytes(bytes.begin(), bytes.end()));
}

zv::Result<Multiaddr> Multiaddr::fromComponent(std::uint32_t code, std::string_view value) {
  const ProtocolInfo* p = multiaddr::protocolByCode(code);
  if (!p) return invalid("unknown protocol code " + std::to_string(code));
  Bytes out;
  if (p->sizeBits == 0) {
    // A value is refused rather than ignored, while an empty one is accepted, so the output of
    // valueText() can be passed back in for these protocols.
    if (!value.empty()) return invalid(std::string(p->name) + " takes no value");
    appendComponent(out, *p, {});
  } else {
    auto bytes = valueToBytes(*p, value);
    if (!bytes) return std::move(bytes).error();
    appendComponent(out, *p, *bytes);
  }
  if (out.size() > kMaxSize) return invalid("multiaddr too long");
  return Multiaddr(std::move(out));
}

zv::Result<Multiaddr> Multiaddr::fromIpPort(std::string_view ip, std::string_view transport,
                                            std::uint16_t port) {
  const ProtocolInfo* t = multiaddr::protocolByName(transport);
  if (!t || (t->code != multiaddr::kTcp && t->code != multiaddr::kUdp)) {
    return invalid("unsupported transport \"" + std::string(transport) + "\"");
  }
  Bytes out;
  std::string_view zone;
  // The zone has to be split off first because inet_pton does not accept it: "fe80::1%eth0"
  // becomes fe80::1 with zone eth0. A bare trailing '%' counts as no zone.
  if (const auto pct = ip.find('%'); pct != std::string_view::npos) {
    zone = ip.substr(pct + 1);
    ip = ip.substr(0, pct);
  }
  // A colon is what marks IPv6; anything else is parsed as IPv4, so a host name fails with an ip4
  // error.
  if (ip.find(':') == std::string_view::npos) {
    if (!zone.empty()) return invalid("zone on an IPv4 address");
    auto v = valueToBytes(*multiaddr::protocolByCode(multiaddr::kIp4), ip);
    if (!v) return std::move(v).error();
    appendComponent(out, *multiaddr::protocolByCode(multiaddr::kIp4), *v);
  } else {
    auto v = valueToBytes(*multiaddr::protocolByCode(multiaddr::kIp6), ip);
    if (!v) return std::move(v).error();
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v->data(), kMapped, 12) == 0 && zone.empty()) {
      // An IPv4 peer seen through a dual-stack socket is an IPv4 address.
      appendComponent(out, *multiaddr::protocolByCode(multiaddr::kIp4), BytesView(*v).subspan(12));
    } else {
      if (!zone.empty()) {
        ZV_TRY_STATUS(checkName(zone, "ip6zone"));
        // The zone is written ahead of the ip6 component it belongs to, the order that leadingIp
        // in address_class.cpp allows for when it skips ip6zone.
        appendComponent(out, *multiaddr::protocolByCode(multiaddr::kIp6zone), asBytes(zone));
      }
      appendComponent(out, *multiaddr::protocolByCode(multiaddr::kIp6), *v);
    }
  }
  const std::uint8_t p[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  appendComponent(out, *t, p);
  return Multiaddr(std::move(out));
}

std::string Multiaddr::toString() const {
  std::string out;
  forEach(bytes_, [&](const RawComponent& c) {
    out.push_back('/');
    out.append(c.protocol->name);
    if (c.protocol->sizeBits != 0) {
      out.push_back('/');
      // Values are printed from binary, so the text may differ from what was parsed, for example
      // in how an IPv6 address is shortened.
      auto t = valueToText(*c.protocol, c.value);
      if (t) out += *t;
    }
  });
  return out;
}

std::vector<Multiaddr::Component> Multiaddr::components() const {
  std::vector<Component> out;
  forEach(bytes_, [&](const RawComponent& c) {
    // Copies the value, so the returned components stay valid after this address is changed or
    // destroyed.
    out.push_back(Component{c.protocol, Bytes(c.value.begin(), c.value.end())});
  });
  return out;
}

// Works for protocols without a value too, because valueFor then returns a present but empty
// string.
bool Multiaddr::hasProtocol(std::uint32_t code) const { return valueFor(code).has_value(); }

std::optional<std::string> Multiaddr::valueFor(std::uint32_t code) const {
  std::optional<std::string> found;
  forEach(bytes_, [&](const RawComponent& c) {
    // forEach cannot stop early, so the !found test is what makes the first occurrence win.
    // peerId() and decapsulateCode() take the last one instead.
    if (!found && c.protocol->code == code) {
      auto t = valueToText(*c.protocol, c.value);
      found = t ? std::move(*t) : std::string();
    }
  });
  return found;
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& inner) const {
  Bytes out = bytes_;
  // Components carry their own sizes, so joining two valid sequences gives a valid one without
  // parsing again. Either side may be empty.
  append(out, inner.bytes_);
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::decapsulate(const Multiaddr& inner) const {
  // An empty inner would match at any position and cut something off, so it is turned away first.
  if (inner.empty() || inner.bytes_.size() > bytes_.size()) return *this;
  // The final entry is the end offset, not a start, so the loop begins one before it. Going
  // backwards makes the last occurrence the one removed.
  const auto starts = boundaries(bytes_);
  // Components start at starts[i]; try the last start first.
  for (std::size_t i = starts.size() - 1; i-- > 0;) {
    const std::size_t off = starts[i];
    if (bytes_.size() - off < inner.bytes_.size()) continue;
    if (std::equal(inner.bytes_.begin(), inner.bytes_.end(),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(off))) {
      // The match must end on a component boundary too.
      const std::size_t end = off + inner.bytes_.size();
      if (std::find(starts.begin(), starts.end(), end) != starts.end()) {
        return Multiaddr(Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(off)));
      }
    }
  }
  return *this;
}

Multiaddr Multiaddr::decapsulateCode(std::uint32_t code) const {
  std::optional<std::size_t> cut;
  std::size_t off = 0;
  forEach(bytes_, [&](const RawComponent& c) {
    // Overwritten at each match, so the cut falls at the last occurrence. An optional is needed
    // because 0 is a real position: it means the first component matched and the result is empty.
    if (c.protocol->code == code) cut = off;
    off += c.size;
  });
  if (!cut) return *this;
  return Multiaddr(Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(*cut)));
}

std::optional<PeerId> Multiaddr::peerId() const {
  std::optional<PeerId> id;
  forEach(bytes_, [&](const RawComponent& c) {
    if (c.protocol->code == multiaddr::kP2p) {
      auto p = PeerId::fromBytes(c.value);
      // The last p2p component wins: in /p2p/X/p2p-circuit/p2p/Y the result is Y, the peer at the
      // far end, and not the relay X.
      if (p) id = std::move(*p);
    }
  });
  return id;
}

Multiaddr Multiaddr::withoutPeerId() const {
  const auto starts = boundaries(bytes_);
  // Fewer than two offsets means there are no components, and the index below would wrap.
  if (starts.size() < 2) return *this;
  // The second to last offset is the start of the last component: with 0, 5, 8 it is 5.
  const std::size_t last = starts[starts.size() - 2];
  auto code = varint::decode(BytesView(bytes_).subspan(last));
  // Only a trailing peer ID is removed. An address ending in /p2p/X/p2p-circuit is returned
  // unchanged, where decapsulateCode(kP2p) would cut it before X.
  if (!code || code->value != multiaddr::kP2p) return *this;
  return Multiaddr(Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(last)));
}

}  // namespace libp2p

std::size_t std::hash<libp2p::Multiaddr>::operator()(const libp2p::Multiaddr& a) const noexcept {
  // Hashes the binary form, so different spellings that parse to the same bytes get the same hash.
  return std::hash<std::string_view>{}(libp2p::asString(a.bytes()));
}
