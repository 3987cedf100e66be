/*
 * Turns handshake records into JSON lines and back, and signs and checks the proofs they carry.
 * Decoders parse the text to an object and pull typed fields through one shared reader, so a wrong
 * type in a known key refuses the whole record. For version 2 the dialer signs a statement and
 * encodes it; the listener decodes it and hands it to verifyAuthAssert, which rebuilds the signed
 * text and leaves the signature to verifyAuthProof. Decoding checks shape only, so a decoded
 * record proves nothing until it is verified.
 */
#include "client/access/auth_records.h"

#include "client/access/auth_proof.h"
#include "core/json/gojson.h"
#include "core/text/base64.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::access {

namespace {

using json::Json;

Error badRecord(std::string_view what) {
  return makeError(Errc::kProtocol, std::string("bad ") + std::string(what) + " record");
}

Result<Json> parseObject(std::string_view text, std::string_view what) {
  auto j = json::Parse(text);
  // An array is valid JSON and passes the splitter, but it is refused here.
  if (!j || !j->is_object()) return badRecord(what);
  return std::move(*j);
}

// Reads an optional field; false when it is present with the wrong type (null counts as absent).
template <class T>
bool field(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  // The caller's default stays in place, so a record without "nonce" decodes to an empty nonce and
  // not to an error.
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  } else {
    // A fraction such as 1.5 is refused, not cut down to 1.
    if (!it->is_number_integer()) return false;
    out = it->template get<std::int64_t>();
  }
  return true;
}

void putExtras(Json& j, const AuthExtras& e) {
  json::putOmitEmpty(j, "code", e.code);
  json::putOmitEmpty(j, "hostname", e.hostname);
  json::putOmitEmpty(j, "os", e.os);
  json::putOmitEmpty(j, "want_email_code", e.wantEmailCode);
}

bool readExtras(const Json& j, AuthExtras& e) {
  // The chain stops at the first wrong type and may leave the extras half filled, so callers drop
  // the whole record on false.
  return field(j, "code", e.code) && field(j, "hostname", e.hostname) && field(j, "os", e.os) &&
         field(j, "want_email_code", e.wantEmailCode);
}

Error denied(std::string_view text) { return makeError(Errc::kDenied, std::string(text)); }

}  // namespace

std::string encodeChallenge(const AuthChallenge& c) {
  Json j = Json::object();
  j["nonce"] = c.nonce;
  return json::MarshalLine(j);
}

std::string encodeProof(const AuthProof& p) {
  Json j = Json::object();
  j["pubkey"] = p.pubkey;
  j["sig"] = p.sig;
  putExtras(j, p.extras);
  return json::MarshalLine(j);
}

std::string encodeAssert(const AuthAssert& a) {
  Json j = Json::object();
  j["pubkey"] = a.pubkey;
  j["sig"] = a.sig;
  j["target"] = a.target;
  j["conn"] = a.conn;
  // Written even when 0, because the time is part of the signed text.
  j["at"] = a.at;
  putExtras(j, a.extras);
  return json::MarshalLine(j);
}

std::string encodeResult(const AuthResult& r) {
  Json j = Json::object();
  // Set directly so that a refusal still says "ok":false; the other keys may be left out because
  // the decoder's defaults restore them.
  j["ok"] = r.ok;
  json::putOmitEmpty(j, "user_id", r.userId);
  json::putOmitEmpty(j, "err", r.err);
  json::putOmitEmpty(j, "code", r.code);
  json::putOmitEmpty(j, "expires_at", r.expiresAt);
  return json::MarshalLine(j);
}

Result<AuthChallenge> decodeChallenge(std::string_view text) {
  auto j = parseObject(text, "challenge");
  if (!j) return std::move(j).error();
  AuthChallenge c;
  if (!field(*j, "nonce", c.nonce)) return badRecord("challenge");
  return c;
}

Result<AuthProof> decodeProof(std::string_view text) {
  auto j = parseObject(text, "proof");
  if (!j) return std::move(j).error();
  AuthProof p;
  if (!field(*j, "pubkey", p.pubkey) || !field(*j, "sig", p.sig) || !readExtras(*j, p.extras)) {
    return badRecord("proof");
  }
  return p;
}

Result<AuthAssert> decodeAssert(std::string_view text) {
  auto j = parseObject(text, "statement");
  if (!j) return std::move(j).error();
  AuthAssert a;
  if (!field(*j, "pubkey", a.pubkey) || !field(*j, "sig", a.sig) ||
      !field(*j, "target", a.target) || !field(*j, "conn", a.conn) || !field(*j, "at", a.at) ||
      !readExtras(*j, a.extras)) {
    return badRecord("statement");
  }
  return a;
}

Result<AuthResult> decodeResult(std::string_view text) {
  auto j = parseObject(text, "result");
  if (!j) return std::move(j).error();
  AuthResult r;
  if (!field(*j, "ok", r.ok) || !field(*j, "user_id", r.userId) || !field(*j, "err", r.err) ||
      !field(*j, "code", r.code) || !field(*j, "expires_at", r.expiresAt)) {
    return badRecord("result");
  }
  return r;
}

std::string toBase64(std::string_view bytes) { return text::toBase64(bytes); }

std::optional<std::string> fromBase64(std::string_view encoded) {
  return text::fromBase64(encoded);
}

std::string signedAssertText(std::string_view target, std::string_view conn, std::int64_t at) {
  // Dialer and listener each build this text, so both must agree on every byte. The zero bytes
  // keep the field borders apart: "ab" with "c" and "a" with "bc" would otherwise sign the same
  // text.
  std::string s("halvik-auth-v2");
  s.push_back('\0');
  s.append(target);
  s.push_back('\0');
  s.append(conn);
  s.push_back('\0');
  s.append(std::to_string(at));
  return s;
}

Result<AuthAssert> signAuthAssert(const libp2p::PrivateKey& key, std::string_view target,
                                  std::string_view conn, std::chrono::system_clock::time_point at,
                                  AuthExtras extras) {
  AuthAssert a;
  a.target = std::string(target);
  a.conn = std::string(conn);
  // Rounds down before 1970 too: half a second before the epoch gives -1, where plain truncation
  // would give 0. The value is stored first because the signature below is made over a.at.
  a.at = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  auto sig = key.sign(libp2p::asBytes(signedAssertText(a.target, a.conn, a.at)));
  if (!sig) return wrap(std::move(sig).error(), "sign auth statement");
  a.pubkey = toBase64(libp2p::asString(key.publicKey().marshal()));
  a.sig = toBase64(libp2p::asString(*sig));
  a.extras = std::move(extras);
  return a;
}

Result<AuthProof> signAuthProof(const libp2p::PrivateKey& key, std::string_view nonceText,
                                AuthExtras extras) {
  // The signature covers the decoded bytes, so a proof signed over the base64 text would not
  // verify against them.
  auto nonce = fromBase64(nonceText);
  if (!nonce) return makeError(Errc::kProtocol, "bad auth nonce: not standard base64");
  auto sig = key.sign(libp2p::asBytes(*nonce));
  if (!sig) return wrap(std::move(sig).error(), "sign auth nonce");
  AuthProof p;
  p.pubkey = toBase64(libp2p::asString(key.publicKey().marshal()));
  p.sig = toBase64(libp2p::asString(*sig));
  p.extras = std::move(extras);
  return p;
}

Result<ProvenUser> verifyAuthAssert(std::string_view selfPeer, std::string_view remotePeer,
                                    std::chrono::system_clock::time_point now,
                                    const AuthAssert& a) {
  // Target and connection are only claims at this point. The signature check at the end covers
  // both, so a field changed to pass here fails there.
  if (a.target != selfPeer) return denied(kOtherMachineText);
  if (a.conn != remotePeer) return denied(kOtherConnText);
  // Compared in whole seconds with a wide type, so extreme `at` values cannot overflow.
  const __int128 nowS = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const __int128 diff = nowS - __int128(a.at);
  // With now at 1800000000, an at of 1800000120 gives -120 and passes, while 1800000121 gives -121
  // and is refused.
  if (diff > kAssertSkew.count() || diff < -kAssertSkew.count()) return denied(kClockOffText);
  // verifyAuthProof decodes the key and signature again but reports each failure alike; trying
  // them here first is what gives each its own error text.
  auto keyBytes = fromBase64(a.pubkey);
  if (!keyBytes || !libp2p::PublicKey::unmarshal(libp2p::asBytes(*keyBytes))) {
    return denied("unreadable public key");
  }
  if (!fromBase64(a.sig)) return denied("unreadable signature");
  auto check = verifyAuthProof(signedAssertText(a.target, a.conn, a.at), a.pubkey, a.sig);
  if (!check.ok) return denied(kInvalidProofText);
  // The id is derived from the key that verified, not read from a field of the record.
  return ProvenUser{check.userId, check.shortLabel};
}

Result<std::size_t> JsonValueSplitter::feed(std::string_view bytes) {
  const auto step = scan_.feed(bytes);
  switch (step.state) {
    case json::ValueScanner::State::kBadStart:
      return makeError(Errc::kProtocol, "expected a JSON object");
    case json::ValueScanner::State::kTooLarge:
      return makeError(Errc::kTooLarge, "json value over " + std::to_string(limit_) + " bytes");
    // Covers both an unfinished and a finished value; the caller tells them apart with complete().
    default:
      return step.used;
  }
}

}  // namespace zv::access
