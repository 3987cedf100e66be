// Stored password records: argon2id with 1 pass, 64 MiB and 4 lanes over a 16-byte salt,
// kept as {"algo","salt","hash","set","t","m","p"} (salt and hash in unpadded standard
// base64). Each derivation takes 64 MiB of memory, so at most kMaxDerivations run at once in
// the process; the others wait their turn.
//
//   auto rec = admin::NewSecret("correct horse", clock.now());   // the password is checked
//   rec->Verify("correct horse");                                  // true
//
// Any thread may call these functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::admin {

inline constexpr std::uint32_t kArgonTime = 1;
inline constexpr std::uint32_t kArgonMemoryKiB = 64 * 1024;
inline constexpr std::uint8_t kArgonLanes = 4;
inline constexpr int kMaxDerivations = 2;

struct Secret {
  std::string Algo;  // "algo": always "argon2id"
  std::string Salt;  // "salt"
  std::string Hash;  // "hash": the derived key, 32 bytes
  std::int64_t Set = 0;
  std::uint32_t Time = 0;    // "t"
  std::uint32_t Memory = 0;  // "m", KiB
  std::uint8_t Threads = 0;  // "p"

  // True when the password matches. A record whose t, m or p is zero is read with the
  // defaults 1, 65536 and 4.
  bool Verify(std::string_view password) const;
};
ZV_JSON_RECORD(Secret);

// The first reason a password is not acceptable: fewer than 6 characters, or white space at
// either end (almost always a paste accident).
Status CheckPassword(std::string_view password);

// A record for a password that passes CheckPassword.
Result<Secret> NewSecret(std::string_view password, WallTime now);

// A record for a password taken as it is (the management password, already validated).
Result<Secret> hashPassword(std::string_view password, WallTime now);

}  // namespace zv::admin
