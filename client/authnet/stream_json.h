// One JSON record at a time over a libp2p stream.
#pragma once

#include <string>

#include "client/access/auth_records.h"
#include "libp2p/net/stream.h"

namespace zv::authnet {

// Reads exactly one JSON value (an object or array). Errors: those of the stream, kClosed
// "unexpected end of stream" when it ends first, kTooLarge past the limit, kProtocol when the
// value does not start like a record.
libp2p::Task<Result<std::string>> readJsonValue(libp2p::Stream& s,
                                                std::size_t limit = access::kAuthRecordLimit);
libp2p::Task<Status> writeText(libp2p::Stream& s, std::string text);

}  // namespace zv::authnet
