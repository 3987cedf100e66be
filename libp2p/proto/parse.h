// Bounded protobuf parsing: every message read from a peer goes through here, so an
// oversized or malformed message is an error value, never an exception or a huge
// allocation. Works for any generated protobuf-lite message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::proto {

// Parses `data` into `msg` after checking it is at most `maxSize` bytes.
// Errors: kTooLarge "<what> too large: N bytes", kProtocol "malformed <what>".
template <class Message>
zv::Status parseBounded(Message& msg, BytesView data, std::size_t maxSize, std::string_view what) {
  if (data.size() > maxSize) {
    return zv::makeError(zv::Errc::kTooLarge, std::string(what) + " too large: " +
                                                  std::to_string(data.size()) + " bytes");
  }
  // Parsing partially and checking required fields afterwards keeps protobuf from logging
  // every malformed message a peer sends.
  if (!msg.ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return zv::makeError(zv::Errc::kProtocol, "malformed " + std::string(what));
  }
  if (!msg.IsInitialized()) {
    return zv::makeError(zv::Errc::kProtocol,
                         "malformed " + std::string(what) + ": missing required fields");
  }
  return {};
}

// Serializes a message into bytes.
template <class Message>
Bytes serialize(const Message& msg) {
  Bytes out(msg.ByteSizeLong());
  if (!out.empty()) msg.SerializeWithCachedSizesToArray(out.data());
  return out;
}

}  // namespace libp2p::proto
