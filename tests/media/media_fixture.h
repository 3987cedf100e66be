// A machine as it is after pictures came in as chat attachments: the files below the
// program's working directory, and the conversation's saved lines that carry them, so that
// the program finds them when it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "client/media/picture_header.h"
#include "core/json/gojson.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "tests/support/files.h"

namespace zv::test {

// A peer id of a machine made up for the test.
inline std::string madeUpPeer() {
  return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519().value().publicKey())
      .toBase58();
}

struct AttachedLine {
  std::string peer;  // the conversation
  std::string path;  // as the line carries it: relative to the working directory, or absolute
  std::int64_t size = 0;
};

// Writes the state folder's "chat-history.json": one received line per attachment, a minute
// apart, in the given order.
inline void writeConversation(const fs::path& state, const std::vector<AttachedLine>& lines) {
  json::Json messages = json::Json::array();
  std::int64_t when = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      3'600'000;
  for (const auto& l : lines) {
    messages.push_back({{"when", when += 60'000},
                        {"dir", "peer"},
                        {"path", "peer"},
                        {"from", "B"},
                        {"peer", l.peer},
                        {"attach",
                         {{"name", fs::path(l.path).filename().string()},
                          {"path", l.path},
                          {"size", l.size},
                          {"files", 1}}}});
  }
  writeFile(state / "chat-history.json", json::MarshalIndent(json::Json{{"messages", messages}}));
}

// The size and format a picture's bytes declare.
inline Result<media::PictureHeader> pictureOf(const std::string& bytes) {
  return media::readPictureHeader(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace zv::test
