// Decodes arbitrary JSON text as every signal and peer record. A record that decodes must
// encode to a text that decodes to the same record again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/wire/peer_records.h"
#include "core/wire/signal_records.h"

namespace {

template <class T>
void check(const zv::json::Json& j) {
  T r;
  if (!fromJson(j, r)) return;
  const std::string first = zv::json::Marshal(toJson(r));
  T back;
  if (!zv::json::unmarshal(first, back)) std::abort();
  if (zv::json::Marshal(toJson(back)) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = zv::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  using namespace zv::wire;
  check<RegistryReq>(*j);
  check<RegistryResp>(*j);
  check<RegistryListEntry>(*j);
  check<RosterPush>(*j);
  check<SignalWebInfo>(*j);
  check<ChatMessage>(*j);
  check<FileTransferHeader>(*j);
  check<FileTransferAck>(*j);
  check<KnockReq>(*j);
  check<KnockAck>(*j);
  check<ReleaseReq>(*j);
  check<ReleaseResp>(*j);
  return 0;
}
