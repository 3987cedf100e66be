// The sign-in file, a roster push from the signal and a machine row from the account service
// are read from outside input: none of them may crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "client/accounts/account_client.h"
#include "client/accounts/account_stores.h"
#include "client/accounts/bind_sig.h"
#include "core/json/gojson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto s = zv::accounts::decodeState(bytes)) (void)zv::accounts::encodeState(*s);
  (void)zv::accounts::decodeRosterPush(bytes);
  if (auto row = zv::json::Parse(bytes)) (void)zv::accounts::verifyMachineRow(*row, "u@x.test");
  (void)zv::accounts::unbase64(bytes);
  return 0;
}
