/*
 * Pins the JSON text of the signal and peer records, because other machines depend on its keys,
 * their order and which of them are left out. Records are built in code and compared as encoded
 * text, or decoded from literal text and checked member by member. A round-trip helper joins both
 * directions, and a request with every member filled guards the longest key list. Unknown keys,
 * missing keys, nulls and wrong types are tried on the decoding side.
 */
#include <gtest/gtest.h>

#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/wire/peer_records.h"
#include "core/wire/signal_records.h"

namespace zv::wire {
namespace {

using json::Marshal;
using json::unmarshal;

// Yields the exact text, so one comparison covers key order, number format, escaping and omissions
// together.
template <class T>
std::string enc(const T& r) {
  return Marshal(toJson(r));
}

// Encodes, decodes and encodes again: both texts must match.
template <class T>
void expectRoundTrip(const T& r) {
  // Texts are compared so that the records need no equality operator. A member lost in decoding
  // shows up as a difference, but one that is never encoded is missing from both texts and goes
  // unnoticed; the key list test covers that for requests.
  const std::string first = enc(r);
  T back;
  auto st = unmarshal(first, back);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(enc(back), first);
}

// Lists the top-level keys in the object's own order, without sorting, so that a misplaced key is
// noticed as well as a missing one.
std::vector<std::string> keys(const json::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Every member needs a non-empty value, since an empty one would drop its key from the text. A
// member added to the record needs a value here and a place in the expected key list.
RegistryReq fullRequest() {
  RegistryReq r;
  r.cmd = "register";
  r.token = "t";
  r.kind = "card";
  r.addrs = {"/ip4/1.2.3.4/tcp/4101"};
  r.hostname = "box";
  r.os = "Linux (amd64)";
  r.room = "ab";
  r.rooms = {"ab", "cd"};
  r.cards = {"c1"};
  // The values are matched by position, so reordering the members of the record would silently put
  // these strings in the wrong places.
  r.mail = KnockMail{"f", "t", "c", "n", "o", 1, "s", "p"};
  r.chatMail = ChatMail{"f", "t", "i", 2, "b"};
  r.boxPub = "bp";
  r.boxSig = "bs";
  r.assertion = AccountAssert{"p", "a", 3, "s"};
  r.target = "tg";
  r.alias = "al";
  r.peers = {"p1"};
  r.app = "zarvane";
  r.adminToken = "at";
  r.shareToken = "st";
  r.tenant = "tn";
  r.grant = "g";
  r.mailEmail = "me";
  r.mailCode = "mc";
  r.mailDevice = "md";
  // Inserted as r2 then r1, so that the sorted output expected later proves the order comes from
  // the map and not from insertion.
  r.relayRtt = {{"r2", 20}, {"r1", 10}};
  r.relayLeg = {{"r1", LegSpeed{1.5, 2}}};
  r.role = "ro";
  r.retiring = true;
  r.version = "v";
  r.announce = "an";
  r.region = "cn-beijing";
  r.certNotAfter = "cna";
  r.certSerial = "cs";
  r.config = "cf";
  r.usage = {PeerUsage{"p", 1, 2}};
  hostinfo::Info host;
  // One filled member is enough; the host key is written because the optional holds a record.
  host.hostname = "h";
  r.host = host;
  return r;
}

TEST(SignalRecords, RequestKeysFollowTheDeclaredOrder) {
  const std::vector<std::string> want = {
      "cmd",         "token",       "kind",           "addrs",       "hostname",   "os",
      "room",        "rooms",       "cards",          "mail",        "chat_mail",  "box_pub",
      "box_sig",     "assert",      "target",         "alias",       "peers",      "app",
      "admin_token", "share_token", "tenant",         "grant",       "mail_email", "mail_code",
      "mail_device", "relay_rtt",   "relay_leg",      "role",        "retiring",   "version",
      "announce",    "region",      "cert_not_after", "cert_serial", "config",     "usage",
      "host"};
  EXPECT_EQ(keys(toJson(fullRequest())), want);
  expectRoundTrip(fullRequest());
  // The key list sees only the top level, so this looks inside two nested maps. It also pins the
  // number format: the double 2 is written as 2, not 2.0.
  EXPECT_NE(enc(fullRequest())
                .find(R"("relay_rtt":{"r1":10,"r2":20},"relay_leg":{"r1":{"up":1.5,"down":2}})"),
            std::string::npos);
}

TEST(SignalRecords, EmptyFieldsAreLeftOut) {
  struct Case {
    json::Json got;
    std::string_view want;
  };
  RegistryReq minimal;
  minimal.cmd = "unregister";
  minimal.app = "zarvane";  // the tenant is empty
  RegistryReq bare;
  // Records with lists that are always written must show [] for an empty one, as RosterPush and
  // SignalWebInfo do. The other defaults show which keys survive when nothing is set.
  const Case cases[] = {
      {toJson(minimal), R"({"cmd":"unregister","app":"zarvane"})"},
      {toJson(bare), R"({"cmd":""})"},
      {toJson(RegistryResp{}), R"({"ok":false})"},
      {toJson(RegistryListEntry{}), R"({"peer":""})"},
      {toJson(LegSpeed{}), R"({"up":0,"down":0})"},
      {toJson(KnockMail{}), R"({"from":"","to":"","code":"","at":0,"sig":"","pub":""})"},
      {toJson(ChatMail{}), R"({"from":"","to":"","id":"","at":0,"box":""})"},
      {toJson(AccountAssert{}), R"({"peer":"","account":"","exp":0,"sig":""})"},
      {toJson(RosterEntry{}), R"({"peer":""})"},
      {toJson(RosterPush{}), R"({"roster":[]})"},
      {toJson(GatewayCertBundle{}), R"({"fullchain":"","privkey":""})"},
      {toJson(PeerUsage{}), R"({"peer":"","in":0,"out":0})"},
      {toJson(SignalWebInfo{}), R"({"peer":"","port":0,"addrs":[],"time":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.got), c.want);
}

TEST(SignalRecords, RepliesAreReadLeniently) {
  RegistryResp r;
  ASSERT_TRUE(unmarshal(R"({"err":"x"})", r).ok());
  EXPECT_FALSE(r.ok);  // a reply that omits ok reads as false

  RegistryResp reg;
  // The unknown key holds a nested object with an array, so the reader has to pass over a whole
  // value and still pick up the keys after it.
  ASSERT_TRUE(unmarshal(R"({"ok":true,"future_field":{"a":[1,2]},"relays":["/ip4/1/tcp/1/p2p/Q"],)"
                        R"("signal_version":"s1","cert":{"fullchain":"c","privkey":"k"}})",
                        reg)
                  .ok());
  EXPECT_TRUE(reg.ok);
  EXPECT_EQ(reg.relays.size(), 1u);
  EXPECT_EQ(reg.signalVersion, "s1");
  EXPECT_TRUE(reg.mail.empty());  // no lists: nothing for the stores they feed
  EXPECT_TRUE(reg.chatMail.empty());
  EXPECT_TRUE(reg.cardsTaken.empty());
  EXPECT_TRUE(reg.roster.empty());

  RegistryResp list;
  ASSERT_TRUE(
      unmarshal(
          R"({"ok":true,"listeners":[{"peer":"Qm1","updated":"2025-09-14T15:28:10Z",)"
          R"("relay_rtt":{"r":12},"relay_leg":{"r":{"up":1,"down":0.5}},"observed":"/ip4/9"}]})",
          list)
          .ok());
  // Stops the test here if the list has another size, as indexing an empty vector below would be
  // undefined behaviour.
  ASSERT_EQ(list.listeners.size(), 1u);
  EXPECT_EQ(list.listeners[0].relayRtt.at("r"), 12);
  // Exact comparison of doubles works because 0.5 has an exact binary form.
  EXPECT_EQ(list.listeners[0].relayLeg.at("r").down, 0.5);
  expectRoundTrip(list);

  SignalWebInfo info;
  ASSERT_TRUE(unmarshal(R"({"peer":"QmS","port":4101,"addrs":["/dns4/x/tcp/4101"],)"
                        R"("listener":{"ok":true},"time":"t","relays":["r"],"version":"9"})",
                        info)
                  .ok());
  EXPECT_EQ(info.port, 4101);
  // The optional has to hold a record before the next line reads through it.
  ASSERT_TRUE(info.listener.has_value());
  EXPECT_TRUE(info.listener->ok);
  expectRoundTrip(info);

  RegistryResp bad;
  // A missing ok is accepted as false, but one of the wrong type fails the decoding, and the error
  // names the field and both types.
  auto st = unmarshal(R"({"ok":"yes"})", bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "json: cannot unmarshal string into field ok of type bool");
}

TEST(PeerRecords, FieldsAndOmissions) {
  struct Case {
    json::Json got;
    std::string_view want;
  };
  ChatMessage denied;
  denied.type = "denied";
  ChatMessage msg{"chat",
                  "box",
                  "hi <b>",
                  "2025-09-14T15:28:10.5+02:00",
                  WireAttachment{"a.txt", "/s/a.txt", 12, 0, false},
                  WireShareNote{false, "", ""},
                  "id1"};
  const Case cases[] = {
      {toJson(denied), R"({"type":"denied","text":""})"},
      {toJson(msg),
       R"({"type":"chat","from":"box","text":"hi \u003cb\u003e","sent_at":"2025-09-14T15:28:10.5+02:00",)"
       R"("attach":{"name":"a.txt","path":"/s/a.txt","size":12},"share":{"open":false},"id":"id1"})"},
      {toJson(WireAttachment{"d", "/d", 0, 3, true}),
       R"({"name":"d","path":"/d","size":0,"files":3,"dir":true})"},
      {toJson(FileTransferHeader{"n", 0, ""}), R"({"name":"n","size":0})"},
      {toJson(FileTransferAck{}), R"({"ok":false})"},
      {toJson(FileTransferAck{true, "n-1", ""}), R"({"ok":true,"stored_as":"n-1"})"},
      {toJson(KnockReq{"code", "", ""}), R"({"code":"code"})"},
      {toJson(KnockAck{"refused", "no such contact code", "", ""}),
       R"({"status":"refused","err":"no such contact code"})"},
      {toJson(ReleaseReq{"zarvane.exe"}), R"({"name":"zarvane.exe"})"},
      {toJson(ReleaseResp{0, "", "no such release"}), R"({"error":"no such release"})"},
      {toJson(ReleaseResp{}), R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.got), c.want);
  // Decoding has to turn the escaped brackets back into < and >, and encoding must then give the
  // same escapes again.
  expectRoundTrip(msg);

  ChatMessage back;
  // A null for an optional record is accepted and reads as absent, the same as leaving the key
  // out.
  ASSERT_TRUE(unmarshal(R"({"type":"ack","text":"ok","attach":null,"extra":1})", back).ok());
  EXPECT_EQ(back.type, "ack");
  EXPECT_FALSE(back.attach.has_value());
}

}  // namespace
}  // namespace zv::wire
