/*
 * Loads or makes the machine's sealing key, signs it with the identity key and hands out the
 * result. start() does all the work under the lock and sets the key and its signature only when
 * every step has succeeded; the other methods just look at whether the key is there. Opening a box
 * works on a copy of the pair, so the lock is not held while decrypting.
 */
#include "client/heldmail/box_key.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/configfile/configfile.h"
#include "core/json/gojson.h"
#include "core/text/base64.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::heldmail {
namespace {

namespace fs = std::filesystem;

constexpr auto kOwnerOnlyFile = fs::perms::owner_read | fs::perms::owner_write;

// Makes the missing folders of the key's path owner-only; existing folders are left alone.
void makeOwnerOnlyFolder(const fs::path& dir) {
  // The recursion stops at an empty or existing path and makes parents first: with only "/s"
  // present, "/s/a/b" makes "/s/a", then "/s/a/b".
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  makeOwnerOnlyFolder(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// A key file that others may read is narrowed to the owner.
void narrowToOwner(const std::string& path) {
  struct stat st {};
  // The mask 077 picks the group and other bits: 0644 leaves 044 and is narrowed, 0600 leaves 0
  // and is not touched.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
}

}  // namespace

std::string encodeBoxKeyFile(const BoxKeyPair& key) {
  json::Json j = json::Json::object();
  j["priv"] = key.privBase64();
  j["note"] = kBoxKeyNote;
  return json::MarshalIndent(j);
}

// Only "priv" is read back; the pair is rebuilt from the private key alone, and judging the
// decoded bytes is left to fromPrivate.
Result<BoxKeyPair> decodeBoxKeyFile(std::string_view bytes) {
  auto j = json::Parse(bytes);
  if (!j) return std::move(j).error();
  if (!j->is_object()) return makeError(Errc::kInvalid, "not a JSON object");
  auto it = j->find("priv");
  if (it == j->end() || !it->is_string()) return makeError(Errc::kInvalid, "no private key");
  auto priv = text::fromBase64(it->get_ref<const std::string&>());
  if (!priv) return makeError(Errc::kInvalid, "the private key is not base64");
  return BoxKeyPair::fromPrivate(*priv);
}

void BoxKey::start(const Result<std::string>& path, const libp2p::PrivateKey* identity,
                   const LogHook& log) {
  auto say = [&](std::string line) {
    if (log) log(line);
  };
  if (identity == nullptr || identity->empty()) {
    say("[chat] no identity key, so held messages cannot be sealed; direct delivery is "
        "unaffected");
    return;
  }
  if (!path) {
    say("[chat] no state directory for the sealing key: " + path.error().text);
    return;
  }
  std::lock_guard lock(mu_);
  // A second call after success changes nothing, while a start that failed earlier may be tried
  // again.
  if (key_) return;
  std::optional<BoxKeyPair> key;
  // An empty file counts as missing. A decode error is not logged; it just leaves the key unset,
  // so a new one is made below.
  if (auto bytes = configfile::Read(*path, 64 * 1024); bytes && !bytes->empty()) {
    if (auto k = decodeBoxKeyFile(configfile::StripBOM(*bytes))) {
      key = std::move(*k);
      narrowToOwner(*path);
    }
  }
  if (!key) {
    // A missing or unusable file is replaced by a new key; a failed write only costs the
    // next run this key, so it is logged and the key still serves this run.
    auto fresh = BoxKeyPair::generate();
    if (!fresh) {
      say("[chat] could not create a sealing key: " + fresh.error().text);
      return;
    }
    key = std::move(*fresh);
    makeOwnerOnlyFolder(fs::path(*path).parent_path());
    (void)configfile::WriteLogged("this machine's sealing key", *path, encodeBoxKeyFile(*key),
                                  kOwnerOnlyFile, log);
  }
  const std::string self = libp2p::PeerId::fromPublicKey(identity->publicKey()).toBase58();
  // The signature covers a text made from both this machine's id and the public key, which ties
  // the sealing key to the identity that publishes it.
  const std::string binding = sealBinding(self, key->pubBase64());
  auto sig = identity->sign(
      libp2p::BytesView(reinterpret_cast<const std::uint8_t*>(binding.data()), binding.size()));
  if (!sig) {
    say("[chat] could not sign the sealing key: " + sig.error().text);
    return;
  }
  // Both members are set under the same lock and after the last step that can fail, so published()
  // cannot return a key without its signature.
  sig_ = text::toBase64(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  key_ = std::move(key);
}

BoxKey::Published BoxKey::published() const {
  std::lock_guard lock(mu_);
  if (!key_) return {};
  return {key_->pubBase64(), sig_};
}

bool BoxKey::ready() const {
  std::lock_guard lock(mu_);
  return key_.has_value();
}

std::optional<BoxKeyPair> BoxKey::pair() const {
  std::lock_guard lock(mu_);
  return key_;
}

Result<std::string> BoxKey::open(std::string_view boxText) const {
  // pair() takes the lock itself, and mu_ is not recursive, so it must not be held here.
  const std::optional<BoxKeyPair> key = pair();
  if (!key) return makeError(Errc::kNotFound, std::string(kNoSealingKey));
  return openSealed(*key, boxText);
}

}  // namespace zv::heldmail
