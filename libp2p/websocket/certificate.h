// A fresh self-signed certificate for a TLS WebSocket listener: ECDSA P-256, subject and
// subject-alternative name "localhost", valid from an hour ago for one year. Peers that dial
// it either skip verification (the libp2p security handshake authenticates the peer) or are
// told to trust this one certificate.
#pragma once

#include <string>

#include "core/base/result.h"

namespace libp2p::websocket {

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;  // PKCS#8, unencrypted
};

zv::Result<TlsIdentity> makeSelfSignedLocalhost();

}  // namespace libp2p::websocket
