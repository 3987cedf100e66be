// `zvHistory`: keeps the conversation and the read marks in "chat-history.json" across
// restarts.
//
// At start it loads the file into the conversation (which keeps the newest lines that fit),
// checks that the folder can be written, and becomes the conversation's change hook: every
// change asks for a save 800 ms later, so a burst of changes gives one write. Received lines
// are saved at once, before they are acknowledged (save(kNoFlush)): that write is whole after
// a crash of the process but is not flushed to the disk, so it costs no wait for the disk;
// the debounced save that the same change asked for flushes, so a power cut loses at most
// the last 800 ms of lines.
//
// Every write goes through the atomic state-file write, so the file is the old one or the new
// one, never torn. A file that cannot be decoded is copied aside ("<path>.damaged-<unix s>")
// before the conversation starts empty and the next save replaces it. A failed save is logged
// and tried again 5 s later, then at growing intervals up to 5 minutes, until one succeeds.
//
// Threads: any thread may call any method; save() blocks on the disk, so callers on the
// network's threads hand it to Background::blocking. Concurrent saves are serialised; a save
// that finds its changes already written by a save that began after them returns at once, so
// a burst of received lines costs at most two writes. A save encodes only the lines that are
// new or changed since the one before; the others keep the text they were written with. The
// Background given must be stopped and joined before the History goes away (its delayed saves call
// back into it).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client/chat/chat_log.h"
#include "client/chat/conversation.h"
#include "client/chat/deps.h"
#include "client/chat/unread.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/configfile/configfile.h"

namespace zv::chat {

class History {
 public:
  static constexpr std::chrono::milliseconds kDebounce{800};
  static constexpr std::chrono::milliseconds kFirstRetry{5000};
  static constexpr std::chrono::milliseconds kLastRetry{300000};
  // A larger file is not one this program wrote.
  static constexpr std::size_t kMaxFileBytes = std::size_t(1) << 30;

  struct Options {
    std::string path;  // "chat-history.json" in the state folder
    State& state;
    Unread& unread;
    Background& background;
    const Clock& clock;
    ChatLog log;
  };
  explicit History(Options opts);
  // Takes the change hook back from the conversation.
  ~History();

  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // `startZarvaneHistory`: load(), the write check, and the change hook.
  void start();
  // Reads the file into the conversation and the read marks. A missing or empty file changes
  // nothing.
  void load();
  // Asks for a save 800 ms from now, unless one is already waiting.
  void schedule();
  // Writes the file now. Ok when the file holds every change made before the call (flushed to
  // the disk, with kFlush). Changes already written as asked are not written again.
  Status save(configfile::Durability durability = configfile::Durability::kFlush);
  // save(kFlush) when something changed since the file was loaded or last flushed (at a
  // stop, so that a change still waiting for its debounced save is not lost).
  Status flushChanges();

  const std::string& path() const { return path_; }

  // Whether a file beside `path` ("<path>.probe") can be created; it is removed again.
  static Status probeWritable(const std::string& path);

 private:
  struct Versions {
    std::uint64_t lines = 0;
    std::uint64_t reads = 0;
    bool covers(const Versions& o) const { return lines >= o.lines && reads >= o.reads; }
  };
  void failed(const Error& err);

  const std::string path_;
  State& state_;
  Unread& unread_;
  Background& background_;
  const Clock& clock_;
  const ChatLog log_;

  std::mutex mu_;
  bool pending_ = false;       // guarded by mu_: a debounced save is waiting
  bool retryPending_ = false;  // guarded by mu_: a retry of a failed save is waiting

  std::mutex saveMu_;  // held across snapshot and write
  // What was loaded, what the file holds since the first save (`written`), and what of that
  // is flushed (`flushed`). Guarded by saveMu_.
  Versions loaded_;
  bool everSaved_ = false;
  Versions written_;
  Versions flushed_;
  std::chrono::milliseconds retryIn_ = kFirstRetry;  // guarded by saveMu_
  bool failing_ = false;                             // guarded by saveMu_

  // Each line's text in the file under its rev, so that a save encodes only the lines filed or
  // changed since the last one, and the file's bytes, kept to reuse their memory. Guarded by
  // saveMu_.
  struct EncodedLine {
    std::string text;
    std::uint64_t save = 0;  // the last save that wrote it
  };
  std::unordered_map<std::uint64_t, EncodedLine> encoded_;
  std::uint64_t saves_ = 0;
  std::string bytes_;
};

}  // namespace zv::chat
