// The certificate of the listener's TLS WebSocket leg: made fresh at every start, never
// stored. ECDSA P-256 key from the secure random source, a random 128-bit serial, subject
// and DNS name the given host name, valid from 60 s before its making for 90 days, digital
// signature and key encipherment, server authentication, self-signed. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv::node {

struct tlsCertificate {
  std::string certPem;
  std::string keyPem;  // PKCS#8, unencrypted
};

Result<tlsCertificate> selfSignedTLS(std::string_view hostName);

}  // namespace zv::node
