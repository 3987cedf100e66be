// Names of received files on disk and how a reception claims them.
//
// A peer's name becomes a single, harmless file name (sanitizeReceivedFileName), and the file
// lands under the first free candidate "name.ext", "name-1.ext" ... "name-9999.ext" of its
// folder, never outside it. Two receptions at the same moment never share a name:
//   - a final name is claimed in this process from allocation until the file is moved there
//     (NameClaims), and the move never replaces a file (another process's included);
//   - a resumable reception's part file is locked while it is written (PartFile); a second
//     reception of the same name takes the next part slot.
// Any thread may use these; NameClaims guards its own state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv::files {

// The header's name as people see it: white space trimmed at both ends, "upload.bin" when
// nothing is left.
std::string shownName(std::string_view headerName);

// Trimmed; the last path element ("/" and "\" both separate, trailing ones dropped, a leading
// drive name such as "C:" dropped); "" or "." become "download.bin"; each of * / : < > ? \ |
// and the double quote, and every byte below 32, becomes "_".
std::string sanitizeReceivedFileName(std::string_view name);

// A name the owner gives to a file it sends (an upload's name, a local file's base name)
// made into a safe base name: white space trimmed, only what follows the last "/" or "\",
// then only what follows the first ":" (drive letters, stream suffixes); bytes below 32 and
// DEL dropped, an ill-formed UTF-8 byte becomes U+FFFD, and the copy stops once 180 bytes
// are written (the character crossing the limit stays whole); then trimmed again and leading
// dots removed. "" when nothing is left.
std::string shareCleanName(std::string_view name);

// The text from the last "." to the end is the extension (".gz" of "a.tar.gz", all of
// ".bashrc"); an empty stem becomes "upload".
struct StemExt {
  std::string stem, ext;
};
StemExt splitStemExt(std::string_view sanitized);

class NameClaims {
  struct Shared;

 public:
  NameClaims();
  ~NameClaims();
  NameClaims(const NameClaims&) = delete;
  NameClaims& operator=(const NameClaims&) = delete;

  // A claimed final path; released when destroyed (the file itself is left alone).
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept;
    Claim& operator=(Claim&& o) noexcept;
    ~Claim();
    const std::string& path() const { return path_; }

   private:
    friend class NameClaims;
    void release();
    std::shared_ptr<Shared> shared_;
    std::string dir_, name_, path_;
    int next_ = 0;  // the candidate number after this one
  };

  struct Options {
    // Also skip a candidate whose "<candidate>.part" exists, so that a plain reception's part
    // file never meets a resumable reception's.
    bool partFree = false;
  };

  // Creates the folder (0755), else "create <dir> dir: <cause>". Returns the first candidate
  // for the sanitised name that does not exist, stays directly inside the folder and is not
  // claimed here, claimed; after name-9999.ext "too many files named <name>".
  Result<Claim> allocateIn(const std::string& dir, std::string_view name);
  Result<Claim> allocateIn(const std::string& dir, std::string_view name, Options o);

  // Moves `from` to the claimed path without replacing anything. When another process took
  // that name meanwhile, the next free candidate is claimed and tried. Across file systems
  // the bytes are copied (mode 0644) and `from` removed. Gives the final path.
  Result<std::string> moveInto(const std::string& from, Claim& claim);

 private:
  Result<Claim> allocateFrom(const std::string& dir, const std::string& name, int first, Options o);
  std::shared_ptr<Shared> shared_;
};

// The part file of a resumable reception, open read-write and locked (flock) for as long as
// the object lives: "<dir>/<name>.part", or when another reception holds that one,
// "<dir>/<stem>-<n><ext>.part" for n = 1, 2 ... 63. Its side record is "<path>.meta".
class PartFile {
 public:
  // Creates the folder (0755), else "create received dir: <cause>"; `name` is sanitised.
  static Result<PartFile> open(const std::string& dir, std::string_view name);

  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&& o) noexcept;
  ~PartFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // The part's length; 0 when it cannot be read.
  std::uint64_t length() const;
  // Throws away what the part held (and its record) and keeps the lock.
  Status startOver();
  // Removes the part and its record from the folder; the lock ends with the object.
  void discard();
  // Removes the side record.
  void dropMeta();

 private:
  PartFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace zv::files
