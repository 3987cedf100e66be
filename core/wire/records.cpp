/*
 * Gives each wire record its JSON form: a block of v calls pairs a key with a member and says
 * whether an empty value is still written, and the macro after the block completes that record's
 * conversion. The order of the calls is the order of the keys in the encoded text. Records nest by
 * member type, so a request carries the forms of the mails, speeds and usage rows inside it. Keys
 * are what the other side reads, so a member can be renamed freely but a key cannot.
 */
#include "core/json/record.h"
#include "core/wire/peer_records.h"
#include "core/wire/signal_records.h"

namespace zv::wire {

using json::kAlways;
using json::kOmitEmpty;

ZV_RECORD_FIELDS(LegSpeed) {
  // Zero is a written value here: a default record encodes as {"up":0,"down":0}.
  v("up", r.up, kAlways);
  v("down", r.down, kAlways);
}
ZV_JSON_RECORD_IMPL(LegSpeed)

ZV_RECORD_FIELDS(PeerUsage) {
  v("peer", r.peer, kAlways);
  v("in", r.in, kAlways);
  v("out", r.out, kAlways);
}
ZV_JSON_RECORD_IMPL(PeerUsage)

ZV_RECORD_FIELDS(GatewayCertBundle) {
  // Both texts are written even when empty, while the two keys after them vanish, so a default
  // bundle is {"fullchain":"","privkey":""}.
  v("fullchain", r.fullchain, kAlways);
  v("privkey", r.privkey, kAlways);
  v("not_after", r.notAfter, kOmitEmpty);
  v("serial", r.serial, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(GatewayCertBundle)

ZV_RECORD_FIELDS(KnockMail) {
  v("from", r.from, kAlways);
  v("to", r.to, kAlways);
  v("code", r.code, kAlways);
  v("name", r.name, kOmitEmpty);
  v("os", r.os, kOmitEmpty);
  // A time of 0 is still written as "at":0, unlike the times in RosterEntry, which are dropped at
  // 0.
  v("at", r.at, kAlways);
  v("sig", r.sig, kAlways);
  v("pub", r.pub, kAlways);
}
ZV_JSON_RECORD_IMPL(KnockMail)

ZV_RECORD_FIELDS(ChatMail) {
  v("from", r.from, kAlways);
  v("to", r.to, kAlways);
  v("id", r.id, kAlways);
  v("at", r.at, kAlways);
  v("box", r.box, kAlways);
}
ZV_JSON_RECORD_IMPL(ChatMail)

ZV_RECORD_FIELDS(AccountAssert) {
  v("peer", r.peer, kAlways);
  v("account", r.account, kAlways);
  v("exp", r.exp, kAlways);
  v("sig", r.sig, kAlways);
}
ZV_JSON_RECORD_IMPL(AccountAssert)

ZV_RECORD_FIELDS(RosterEntry) {
  v("peer", r.peer, kAlways);
  v("host", r.host, kOmitEmpty);
  v("alias", r.alias, kOmitEmpty);
  v("room", r.room, kOmitEmpty);
  v("seen", r.seen, kOmitEmpty);
  v("added", r.added, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(RosterEntry)

ZV_RECORD_FIELDS(RosterPush) {
  v("app", r.app, kOmitEmpty);
  // An empty roster is sent as "roster":[], so a push always shows its list. RegistryResp drops
  // its roster key when the list is empty.
  v("roster", r.roster, kAlways);
}
ZV_JSON_RECORD_IMPL(RosterPush)

ZV_RECORD_FIELDS(RegistryReq) {
  // This is the one key every request has. All others disappear when empty, so a request shows
  // just what its sender filled in, and a default one is {"cmd":""}.
  v("cmd", r.cmd, kAlways);
  v("token", r.token, kOmitEmpty);
  v("kind", r.kind, kOmitEmpty);
  v("addrs", r.addrs, kOmitEmpty);
  v("hostname", r.hostname, kOmitEmpty);
  v("os", r.os, kOmitEmpty);
  v("room", r.room, kOmitEmpty);
  v("rooms", r.rooms, kOmitEmpty);
  v("cards", r.cards, kOmitEmpty);
  v("mail", r.mail, kOmitEmpty);
  v("chat_mail", r.chatMail, kOmitEmpty);
  v("box_pub", r.boxPub, kOmitEmpty);
  v("box_sig", r.boxSig, kOmitEmpty);
  // The key and the member name differ here; the key is the one that peers see.
  v("assert", r.assertion, kOmitEmpty);
  v("target", r.target, kOmitEmpty);
  v("alias", r.alias, kOmitEmpty);
  v("peers", r.peers, kOmitEmpty);
  v("app", r.app, kOmitEmpty);
  v("admin_token", r.adminToken, kOmitEmpty);
  v("share_token", r.shareToken, kOmitEmpty);
  v("tenant", r.tenant, kOmitEmpty);
  v("grant", r.grant, kOmitEmpty);
  v("mail_email", r.mailEmail, kOmitEmpty);
  v("mail_code", r.mailCode, kOmitEmpty);
  v("mail_device", r.mailDevice, kOmitEmpty);
  // These are ordered maps, so relays are written sorted by name, whatever the order of insertion.
  v("relay_rtt", r.relayRtt, kOmitEmpty);
  v("relay_leg", r.relayLeg, kOmitEmpty);
  v("role", r.role, kOmitEmpty);
  // False is not written, so a reader cannot tell "false" from "not given"; both leave the member
  // at its default.
  v("retiring", r.retiring, kOmitEmpty);
  v("version", r.version, kOmitEmpty);
  v("announce", r.announce, kOmitEmpty);
  v("region", r.region, kOmitEmpty);
  v("cert_not_after", r.certNotAfter, kOmitEmpty);
  v("cert_serial", r.certSerial, kOmitEmpty);
  v("config", r.config, kOmitEmpty);
  v("usage", r.usage, kOmitEmpty);
  v("host", r.host, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(RegistryReq)

ZV_RECORD_FIELDS(RegistryListEntry) {
  v("peer", r.peer, kAlways);
  v("addrs", r.addrs, kOmitEmpty);
  v("hostname", r.hostname, kOmitEmpty);
  v("os", r.os, kOmitEmpty);
  v("updated", r.updated, kOmitEmpty);
  v("room", r.room, kOmitEmpty);
  v("relay_rtt", r.relayRtt, kOmitEmpty);
  v("relay_leg", r.relayLeg, kOmitEmpty);
  v("box_pub", r.boxPub, kOmitEmpty);
  v("box_sig", r.boxSig, kOmitEmpty);
  v("observed", r.observed, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(RegistryListEntry)

ZV_RECORD_FIELDS(RegistryResp) {
  // Written for failures too, so a default reply is {"ok":false} and not an empty object.
  v("ok", r.ok, kAlways);
  v("err", r.err, kOmitEmpty);
  v("peer", r.peer, kOmitEmpty);
  v("addrs", r.addrs, kOmitEmpty);
  v("hostname", r.hostname, kOmitEmpty);
  v("os", r.os, kOmitEmpty);
  v("updated", r.updated, kOmitEmpty);
  v("listeners", r.listeners, kOmitEmpty);
  v("warn", r.warn, kOmitEmpty);
  v("cards_taken", r.cardsTaken, kOmitEmpty);
  v("mail", r.mail, kOmitEmpty);
  v("chat_mail", r.chatMail, kOmitEmpty);
  // An empty list leaves no key, so a reader of the reply cannot tell an empty roster from one
  // that was not sent.
  v("roster", r.roster, kOmitEmpty);
  v("relays", r.relays, kOmitEmpty);
  v("cert", r.cert, kOmitEmpty);
  v("refresh_cert", r.refreshCert, kOmitEmpty);
  v("upgrade", r.upgrade, kOmitEmpty);
  v("signal_version", r.signalVersion, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(RegistryResp)

ZV_RECORD_FIELDS(SignalWebInfo) {
  v("peer", r.peer, kAlways);
  v("port", r.port, kAlways);
  // An empty list is written as "addrs":[], whereas relays below is dropped when empty.
  v("addrs", r.addrs, kAlways);
  v("listener", r.listener, kOmitEmpty);
  v("time", r.time, kAlways);
  v("relays", r.relays, kOmitEmpty);
  v("version", r.version, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(SignalWebInfo)

ZV_RECORD_FIELDS(WireAttachment) {
  v("name", r.name, kAlways);
  v("path", r.path, kAlways);
  // Kept at 0, as for a folder given with a file count alone:
  // {"name":"d","path":"/d","size":0,"files":3,"dir":true}.
  v("size", r.size, kAlways);
  v("files", r.files, kOmitEmpty);
  v("dir", r.dir, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(WireAttachment)

ZV_RECORD_FIELDS(WireShareNote) {
  v("open", r.open, kAlways);
  v("root", r.root, kOmitEmpty);
  v("write", r.write, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(WireShareNote)

ZV_RECORD_FIELDS(ChatMessage) {
  v("type", r.type, kOmitEmpty);
  v("from", r.from, kOmitEmpty);
  // Written even when empty, so a refusal without a reason is {"type":"denied","text":""}.
  v("text", r.text, kAlways);
  v("sent_at", r.sentAt, kOmitEmpty);
  v("attach", r.attach, kOmitEmpty);
  // For an optional record, presence decides and not its contents: a note holding only defaults is
  // still written as "share":{"open":false}.
  v("share", r.share, kOmitEmpty);
  v("id", r.id, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(ChatMessage)

ZV_RECORD_FIELDS(FileTransferHeader) {
  v("name", r.name, kAlways);
  // A file of zero bytes still states "size":0.
  v("size", r.size, kAlways);
  v("sent_at", r.sentAt, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(FileTransferHeader)

ZV_RECORD_FIELDS(FileTransferAck) {
  v("ok", r.ok, kAlways);
  v("stored_as", r.storedAs, kOmitEmpty);
  v("err", r.err, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(FileTransferAck)

ZV_RECORD_FIELDS(KnockReq) {
  v("code", r.code, kAlways);
  v("name", r.name, kOmitEmpty);
  v("os", r.os, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(KnockReq)

ZV_RECORD_FIELDS(KnockAck) {
  v("status", r.status, kAlways);
  v("err", r.err, kOmitEmpty);
  v("name", r.name, kOmitEmpty);
  v("os", r.os, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(KnockAck)

ZV_RECORD_FIELDS(ReleaseReq) { v("name", r.name, kAlways); }
ZV_JSON_RECORD_IMPL(ReleaseReq)

ZV_RECORD_FIELDS(ReleaseResp) {
  // Unlike the size in FileTransferHeader, 0 is dropped here. A refusal is thus just {"error":"no
  // such release"} and a default answer is {}, so a reader has to look at error, not at a missing
  // size, to recognise a refusal.
  v("size", r.size, kOmitEmpty);
  v("sha256", r.sha256, kOmitEmpty);
  v("error", r.error, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(ReleaseResp)

}  // namespace zv::wire
