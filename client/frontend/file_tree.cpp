/*
 * Opens a UI pack, a folder or a zip, as a tree and reads single files from it whole. openPack
 * picks the tree type from what is at the path and accepts the pack only if the finished tree can
 * read its own index.html. Each tree's read checks its path with cleanRelativePath before anything
 * else. A zip tree keeps the archive's bytes for its whole life, and its readers take turns on the
 * one open handle.
 */
#include "client/frontend/file_tree.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace zv::frontend {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1u << 20;

zip_t* asZip(void* p) { return static_cast<zip_t*>(p); }

Result<std::string> readWhole(const std::string& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errnoError(errno, "open " + path);
  std::string out;
  char buf[64 * 1024];
  // A short last block makes read() fail while gcount() still counts it, so 70 KiB comes as 64 +
  // 6.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (out.size() > limit) return makeError(Errc::kTooLarge, path + " grew while it was read");
  }
  if (in.bad()) return errnoError(EIO, "read " + path);
  return out;
}

}  // namespace

bool cleanRelativePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The <= lets a trailing slash yield an empty last part: for "a/" start reaches 2, the size, and
  // the path is refused.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

MemoryTree::MemoryTree(std::map<std::string, std::string, std::less<>> files) {
  for (auto& [name, bytes] : files) {
    files_.emplace(name, std::make_shared<const std::string>(std::move(bytes)));
  }
}

std::optional<File> MemoryTree::read(std::string_view path) const {
  if (!cleanRelativePath(path)) return std::nullopt;
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return File{it->second, std::nullopt};
}

std::optional<File> DirTree::read(std::string_view path) const {
  if (!cleanRelativePath(path)) return std::nullopt;
  const std::string full = root_ + "/" + std::string(path);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The extra 1 MiB lets a file grow a little between stat and read; beyond that the read fails
  // and the file counts as missing.
  auto bytes = readWhole(full, static_cast<std::uint64_t>(st.st_size) + kMiB);
  if (!bytes) return std::nullopt;
  return File{std::make_shared<const std::string>(std::move(*bytes)),
              WallTime(std::chrono::seconds(st.st_mtim.tv_sec))};
}

// One pass keeps the shallowest folder seen and whether another shares its depth. For
// "a/b/index.html", "c/index.html" the depth goes from 1 to 0, so "c/" wins; a shallower folder
// also clears an earlier tie. The same folder listed twice is no tie.
std::string zipRoot(const std::vector<std::string>& names) {
  std::optional<std::string> best;
  std::size_t bestDepth = 0;
  bool ambiguous = false;
  for (const auto& name : names) {
    const auto slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base != "index.html") continue;
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    if (folder.empty()) return "";
    const std::size_t depth = static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/')) - 1;
    if (!best || depth < bestDepth) {
      best = folder;
      bestDepth = depth;
      ambiguous = false;
    } else if (depth == bestDepth && folder != *best) {
      ambiguous = true;
    }
  }
  if (!best || ambiguous) return "";
  return *best;
}

ZipTree::~ZipTree() {
  // Runs before the members go, so bytes_ still exists while the archive is let go.
  if (archive_) zip_discard(asZip(archive_));
}

Result<std::shared_ptr<ZipTree>> ZipTree::open(std::string bytes) {
  std::shared_ptr<ZipTree> t(new ZipTree());
  t->bytes_ = std::move(bytes);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with us: libzip reads bytes_ in place, so the string must be in its
  // final home by now and must not change while the archive is open.
  zip_source_t* src = zip_source_buffer_create(t->bytes_.data(), t->bytes_.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!z) {
    std::string why = zip_error_strerror(&err);
    // Only a successful open takes over the source; after a failure it is still ours to free.
    if (src) zip_source_free(src);
    zip_error_fini(&err);
    std::transform(why.begin(), why.end(), why.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return makeError(Errc::kInvalid, "not a directory and not a readable zip: " + why);
  }
  zip_error_fini(&err);
  t->archive_ = z;
  std::vector<std::string> names;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
  }
  t->root_ = zipRoot(names);
  return t;
}

std::optional<File> ZipTree::read(std::string_view path) const {
  if (!cleanRelativePath(path)) return std::nullopt;
  const std::string name = root_ + std::string(path);
  // One archive handle must not be used by two threads at once; the lock covers the unpacking as
  // well.
  std::lock_guard lk(mu_);
  zip_t* z = asZip(archive_);
  const zip_int64_t idx = zip_name_locate(z, name.c_str(), 0);
  if (idx < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  // The unpacked size sets the buffer below, so it must be known, and it is capped before
  // allocating: a small archive can hold a very large entry.
  if (zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &st) != 0 ||
      !(st.valid & ZIP_STAT_SIZE) || st.size > kMaxZipPack) {
    return std::nullopt;
  }
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0);
  if (!f) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t got = zip_fread(f, out.data(), out.size());
  zip_fclose(f);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return std::nullopt;
  File file{std::make_shared<const std::string>(std::move(out)), std::nullopt};
  if (st.valid & ZIP_STAT_MTIME) file.modified = WallTime(std::chrono::seconds(st.mtime));
  return file;
}

Result<std::shared_ptr<const FileTree>> openPack(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    auto e = errnoError(ec ? ec.value() : ENOENT, "stat " + path);
    // Whatever stopped the lookup, callers see kNotFound; the text keeps the real cause.
    e.kind = Errc::kNotFound;
    return e;
  }
  std::shared_ptr<const FileTree> tree;
  if (fs::is_directory(status)) {
    tree = std::make_shared<DirTree>(path);
  } else {
    const auto size = fs::file_size(path, ec);
    if (ec) return errnoError(ec.value(), "stat " + path);
    if (size > kMaxZipPack) {
      return makeError(Errc::kTooLarge,
                       fmt::format("{} MB is too large for a UI pack (limit {} MB)", size / kMiB,
                                   kMaxZipPack / kMiB));
    }
    // The limit holds again here, in case the file grew since its size was taken.
    auto bytes = readWhole(path, kMaxZipPack);
    if (!bytes) return makeError(Errc::kInvalid, "not a directory and not a readable zip: " +
                                                     bytes.error().text);
    auto zip = ZipTree::open(std::move(*bytes));
    if (!zip) return std::move(zip).error();
    tree = std::move(*zip);
  }
  // This is also where a zip with two equally shallow index pages fails: its root became the top,
  // which holds none.
  if (!tree->read("index.html")) {
    return makeError(Errc::kInvalid,
                     "no index.html at the root (expected a built frontend, e.g. "
                     "webui/frontend/dist or a zip of it)");
  }
  return tree;
}

}  // namespace zv::frontend
