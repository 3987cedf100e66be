/*
 * Turns the conversation and read marks into JSON text and back, by two separate routes. Reading
 * unmarshals the bytes into plain records and moves those into MessageEntry values; writing skips
 * the records and appends text through a small indenting writer. A line is encoded on its own at
 * the depth it has in the file, so assembleHistory() can paste finished lines together without
 * looking into them. Both routes spell out the same keys, so a field added to one must be added to
 * the other, or it is lost between save and load.
 */
#include "client/chat/history_file.h"

#include "core/json/gojson.h"
#include "core/json/record.h"

namespace zv::chat {

// The file's records, for reading it (named, not anonymous: their writers are unused here).
namespace history_records {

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

// A key missing from the file leaves its member at the default given here, which is the same value
// the writer leaves out, so omitted fields come back unchanged.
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
  // Optional so that the null written for an empty conversation can be read; decodeHistory() turns
  // it into an empty list.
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

}  // namespace history_records

namespace {

using namespace history_records;

// The file is written directly, without building a JSON value first: a received line is saved
// before it is acknowledged, and a full conversation is 2000 lines. The text is exactly what
// the indented marshal of the records above gives.
class Writer {
 public:
  explicit Writer(std::string& out, int depth = 0) : out_(out), depth_(depth) {}
  // Starts an object or array; its members go one level deeper and the first of them gets no
  // comma.
  void open(char c) {
    out_ += c;
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    // An empty container closes on the same line, as {} or [].
    if (!first_) newline();
    out_ += c;
    // The container was itself an element of its parent, so whatever follows it there needs a
    // comma. This is why one flag is enough for all levels.
    first_ = false;
  }
  void key(std::string_view k) {
    item();
    json::AppendQuoted(out_, k);
    out_ += ": ";
  }
  // Goes before each array element; key() uses it too, so members of objects are separated the
  // same way.
  void item() {
    if (!first_) out_ += ',';
    newline();
    first_ = false;
  }
  // With omitEmpty the whole member goes, key included, so no comma is left behind.
  void text(std::string_view k, std::string_view v, bool omitEmpty = true) {
    if (omitEmpty && v.empty()) return;
    key(k);
    json::AppendQuoted(out_, v);
  }
  void number(std::string_view k, std::int64_t v, bool omitEmpty = true) {
    if (omitEmpty && v == 0) return;
    key(k);
    out_ += std::to_string(v);
  }
  void flag(std::string_view k, bool v, bool omitEmpty = true) {
    if (omitEmpty && !v) return;
    key(k);
    out_ += v ? "true" : "false";
  }
  std::string& out() { return out_; }

 private:
  void newline() {
    out_ += '\n';
    // Two spaces per level: a line's fields are at depth 3 and get six.
    out_.append(std::size_t(depth_) * 2, ' ');
  }
  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

// One line at the depth of the "messages" array, without the separator before it.
void writeMessage(Writer& w, const MessageEntry& m) {
  w.open('{');
  w.number("when", unixMillis(m.when), false);
  w.text("dir", m.direction, false);
  w.text("path", m.path);
  w.text("from", m.from);
  w.text("text", m.text);
  w.text("peer", m.peer);
  w.text("id", m.id);
  w.text("via", m.via);
  w.flag("auto", m.autoReply);
  // The pointer decides, not the content: an attachment with blank fields is still written, as an
  // object with an empty name, and so stays distinct from none.
  if (m.attach) {
    w.key("attach");
    w.open('{');
    w.text("name", m.attach->name, false);
    w.text("path", m.attach->path);
    w.number("size", m.attach->size);
    w.number("files", m.attach->files);
    w.flag("is_dir", m.attach->isDir);
    w.close('}');
  }
  if (m.note) {
    w.key("note");
    w.open('{');
    w.flag("open", m.note->open, false);
    w.text("root", m.note->root);
    w.text("write", m.note->write);
    w.close('}');
  }
  w.close('}');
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

std::string encodeHistoryLine(const MessageEntry& line) {
  std::string out;
  out.reserve(256);
  // The opening brace raises the depth to 3, and the closing one is back at 2, four spaces in,
  // level with where item() starts the line in assembleHistory().
  Writer w(out, 2);  // inside the file's object and its "messages" array
  writeMessage(w, line);
  return out;
}

void assembleHistory(std::string& out, const std::vector<const std::string*>& lines,
                     const std::map<std::string, std::int64_t>& reads) {
  out.clear();
  // An estimate that limits regrowing: between two lines stand a comma, a newline and four spaces,
  // 6 bytes, within the 8 allowed for each.
  std::size_t size = 64 + reads.size() * 64;
  for (const std::string* line : lines) size += line->size() + 8;
  out.reserve(size);
  Writer w(out);
  w.open('{');
  w.key("messages");
  if (lines.empty()) {
    out += "null";
  } else {
    w.open('[');
    for (const std::string* line : lines) {
      w.item();
      out += *line;
    }
    w.close(']');
  }
  if (!reads.empty()) {
    w.key("reads");
    w.open('{');
    // Zero is not left out here: dropping it would lose the peer's entry on the next load.
    for (const auto& [peer, ms] : reads) w.number(peer, ms, false);
    w.close('}');
  }
  w.close('}');
}

std::string encodeHistory(const std::vector<MessageEntry>& messages,
                          const std::map<std::string, std::int64_t>& reads) {
  std::vector<std::string> texts;
  // Reserved in full because the pointers in lines refer to elements of texts: a reallocation
  // would leave them dangling.
  texts.reserve(messages.size());
  std::vector<const std::string*> lines;
  lines.reserve(messages.size());
  for (const auto& m : messages) lines.push_back(&texts.emplace_back(encodeHistoryLine(m)));
  std::string out;
  assembleHistory(out, lines, reads);
  return out;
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
