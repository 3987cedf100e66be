#include "client/chat/history_file.h"

#include "core/json/gojson.h"
#include "core/json/record.h"

namespace zv::chat {

namespace {

using json::kAlways;
using json::kOmitEmpty;

struct StoredAttachment {
  std::string name;
  std::string path;
  std::int64_t size = 0;
  std::int64_t files = 0;
  bool isDir = false;
};

struct StoredNote {
  bool open = false;
  std::string root;
  std::string write;
};

struct StoredMessage {
  std::int64_t when = 0;
  std::string dir;
  std::string path;
  std::string from;
  std::string text;
  std::string peer;
  std::string id;
  std::string via;
  bool autoReply = false;
  std::optional<StoredAttachment> attach;
  std::optional<StoredNote> note;
};

struct Stored {
  std::optional<std::vector<StoredMessage>> messages;
  std::map<std::string, std::int64_t> reads;
};

ZV_JSON_RECORD(StoredAttachment);
ZV_JSON_RECORD(StoredNote);
ZV_JSON_RECORD(StoredMessage);
ZV_JSON_RECORD(Stored);

ZV_RECORD_FIELDS(StoredAttachment) {
  v("name", r.name, kAlways);
  v("path", r.path, kOmitEmpty);
  v("size", r.size, kOmitEmpty);
  v("files", r.files, kOmitEmpty);
  v("is_dir", r.isDir, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(StoredAttachment)

ZV_RECORD_FIELDS(StoredNote) {
  v("open", r.open, kAlways);
  v("root", r.root, kOmitEmpty);
  v("write", r.write, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(StoredNote)

ZV_RECORD_FIELDS(StoredMessage) {
  v("when", r.when, kAlways);
  v("dir", r.dir, kAlways);
  v("path", r.path, kOmitEmpty);
  v("from", r.from, kOmitEmpty);
  v("text", r.text, kOmitEmpty);
  v("peer", r.peer, kOmitEmpty);
  v("id", r.id, kOmitEmpty);
  v("via", r.via, kOmitEmpty);
  v("auto", r.autoReply, kOmitEmpty);
  v("attach", r.attach, kOmitEmpty);
  v("note", r.note, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(StoredMessage)

// "messages" is written as null when there are no lines.
ZV_RECORD_FIELDS(Stored) {
  v("messages", r.messages, kAlways);
  v("reads", r.reads, kOmitEmpty);
}
ZV_JSON_RECORD_IMPL(Stored)

StoredMessage stored(const MessageEntry& m) {
  StoredMessage s{.when = unixMillis(m.when),
                  .dir = m.direction,
                  .path = m.path,
                  .from = m.from,
                  .text = m.text,
                  .peer = m.peer,
                  .id = m.id,
                  .via = m.via,
                  .autoReply = m.autoReply};
  if (m.attach) {
    s.attach = StoredAttachment{.name = m.attach->name,
                                .path = m.attach->path,
                                .size = m.attach->size,
                                .files = m.attach->files,
                                .isDir = m.attach->isDir};
  }
  if (m.note)
    s.note = StoredNote{.open = m.note->open, .root = m.note->root, .write = m.note->write};
  return s;
}

MessageEntry entry(StoredMessage s) {
  MessageEntry m{.when = fromUnixMillis(s.when),
                 .direction = std::move(s.dir),
                 .path = std::move(s.path),
                 .from = std::move(s.from),
                 .text = std::move(s.text),
                 .peer = std::move(s.peer),
                 .id = std::move(s.id),
                 .via = std::move(s.via),
                 .autoReply = s.autoReply};
  if (s.attach) {
    m.attach = std::make_shared<const Attachment>(Attachment{.name = std::move(s.attach->name),
                                                             .path = std::move(s.attach->path),
                                                             .size = s.attach->size,
                                                             .files = s.attach->files,
                                                             .isDir = s.attach->isDir});
  }
  if (s.note) {
    m.note = std::make_shared<const ShareNote>(ShareNote{
        .open = s.note->open, .root = std::move(s.note->root), .write = std::move(s.note->write)});
  }
  return m;
}

}  // namespace

std::string encodeHistory(const std::vector<MessageEntry>& messages,
                          const std::map<std::string, std::int64_t>& reads) {
  Stored doc{.reads = reads};
  if (!messages.empty()) {
    doc.messages.emplace();
    doc.messages->reserve(messages.size());
    for (const auto& m : messages) doc.messages->push_back(stored(m));
  }
  return json::MarshalIndent(toJson(doc));
}

Result<HistoryFile> decodeHistory(std::string_view bytes) {
  if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  Stored doc;
  if (auto st = json::unmarshal(bytes, doc); !st) return std::move(st).error();
  HistoryFile out{.reads = std::move(doc.reads)};
  if (doc.messages) {
    out.messages.reserve(doc.messages->size());
    for (auto& s : *doc.messages) out.messages.push_back(entry(std::move(s)));
  }
  return out;
}

}  // namespace zv::chat
