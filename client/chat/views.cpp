#include "client/chat/views.h"

#include <algorithm>
#include <unordered_map>

#include "client/chat/chat_log.h"
#include "core/json/gojson.h"
#include "core/text/space.h"

namespace zv::chat {

namespace {

using json::Json;

Json attachJson(const Attachment& a) {
  Json j = {{"name", a.name}, {"path", a.path}, {"size", a.size}};
  json::putOmitEmpty(j, "files", a.files);
  json::putOmitEmpty(j, "dir", a.isDir);
  return j;
}

Json noteJson(const ShareNote& n) {
  Json j = {{"open", n.open}};
  json::putOmitEmpty(j, "root", n.root);
  json::putOmitEmpty(j, "write", n.write);
  return j;
}

std::string fromOrDirection(const MessageEntry& m) {
  return text::trimSpace(m.from).empty() ? m.direction : m.from;
}

}  // namespace

Json buildZvConversation(const Snapshot& snap, const std::vector<Unsent>& pending,
                         std::string_view peer, WallTime now) {
  std::unordered_map<std::string_view, const Unsent*> rows;
  for (const auto& r : pending) rows.emplace(r.id, &r);
  Json lines = Json::array();
  for (const auto& m : snap.messages) {
    if (m.peer != peer) continue;
    Json j = {{"when", unixSeconds(m.when)},
              {"dir", m.direction == kDirMe ? "me" : "them"},
              {"from", fromOrDirection(m)},
              {"text", m.text}};
    if (m.attach) j["attach"] = attachJson(*m.attach);
    if (m.note) j["note"] = noteJson(*m.note);
    if (m.direction == kDirMe && !m.id.empty()) {
      if (auto it = rows.find(m.id); it != rows.end()) {
        if (it->second->mailed) {
          j["state"] = "mailed";
        } else {
          j["state"] = "waiting";
          json::putOmitEmpty(j, "tries", it->second->tries);
          json::putOmitEmpty(j, "why", it->second->lastErr);
        }
      } else if (m.via.empty() && now - m.when < kSendingShownFor) {
        j["state"] = "sending";
      }
    }
    json::putOmitEmpty(j, "via", m.via);
    json::putOmitEmpty(j, "auto", m.autoReply);
    lines.push_back(std::move(j));
  }
  return Json{{"peer", peer}, {"messages", std::move(lines)}};
}

Json chatSentAnswer(std::string_view id) { return Json{{"sent", true}, {"id", id}}; }
Json chatSentAnswer() { return Json{{"sent", true}}; }
Json chatErrorAnswer(std::string_view text) { return Json{{"error", text}}; }
Json peerReadAnswer(std::string_view peer) { return Json{{"peer", peer}, {"unread", 0}}; }

Json chatThreads(const Snapshot& snap, const std::vector<AllowedUser>& users,
                 const std::map<std::string, bool>& connected, std::int64_t nowUnix) {
  struct Thread {
    std::string key, userId, label;
    bool online = false, allowed = false;
    std::int64_t last = 0, count = 0;
  };
  std::vector<Thread> threads;
  std::unordered_map<std::string, std::size_t> index;
  auto threadOf = [&](const std::string& key) -> Thread& {
    auto [it, added] = index.emplace(key, threads.size());
    if (added) threads.push_back(Thread{.key = key, .userId = shortUserId(key)});
    return threads[it->second];
  };
  for (const auto& m : snap.messages) {
    if (m.peer.empty()) continue;
    Thread& t = threadOf(m.peer);
    ++t.count;
    t.last = std::max(t.last, unixSeconds(m.when));
    if (m.direction == kDirPeer && !m.from.empty()) t.label = m.from;
  }
  for (const auto& u : users) {
    Thread& t = threadOf(u.id);
    if (!u.label.empty()) t.label = u.label;
    t.allowed = grantAllowsChat(u.chat, nowUnix);
  }
  for (auto& t : threads) {
    if (auto it = connected.find(t.key); it != connected.end()) t.online = it->second;
    if (t.label.empty()) t.label = t.userId;
  }
  std::stable_sort(threads.begin(), threads.end(),
                   [](const Thread& a, const Thread& b) { return a.last > b.last; });
  Json out = Json::array();
  for (const auto& t : threads) {
    Json j = {{"user_id", t.userId}, {"label", t.label}, {"online", t.online}};
    json::putOmitEmpty(j, "last", t.last);
    j["count"] = t.count;
    j["allowed"] = t.allowed;
    out.push_back(std::move(j));
  }
  return out;
}

Json chatThreadAnswer(const Snapshot& snap, std::string_view peer) {
  std::vector<const MessageEntry*> kept;
  for (const auto& m : snap.messages) {
    if (m.peer == peer || shortUserId(m.peer) == peer) kept.push_back(&m);
  }
  if (kept.size() > kThreadLines) kept.erase(kept.begin(), kept.end() - kThreadLines);
  Json rows = Json::array();
  for (const MessageEntry* m : kept) {
    Json j = {{"when", unixSeconds(m->when)},
              {"from", fromOrDirection(*m)},
              {"text", m->text},
              {"dir", m->direction}};
    if (m->attach) j["attach"] = attachJson(*m->attach);
    rows.push_back(std::move(j));
  }
  return Json{{"messages", std::move(rows)}, {"status", snap.status}};
}

}  // namespace zv::chat
