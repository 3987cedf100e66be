/*
 * Decides which file tree the web front end is served from and swaps it while the program runs.
 * currentRoot() and currentPath() first run resolve(), which turns the override or the saved
 * choice into a tree, once. Later swaps go through switchTo(), with selectFromAPI() in front of it
 * to admit only the built-in choice and what discover() lists. Both ways end in setRoot(), which
 * replaces tree and path together under the exclusive lock.
 */
#include "client/frontend/uipacks.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/configfile/configfile.h"
#include "core/json/record.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::frontend {

namespace fs = std::filesystem;

namespace {

// Works byte by byte; the unsigned char parameter matters, since tolower on a negative char, such
// as a byte of a UTF-8 name, is undefined.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string lastElement(const std::string& path) { return fs::path(path).filename().string(); }

// An empty tree: every page is "not found".
class EmptyTree final : public FileTree {
 public:
  std::optional<File> read(std::string_view) const override { return std::nullopt; }
};

// The quick check of a zip in a pack folder: small enough, opens, has its index page.
bool usableZip(const std::string& path) {
  std::error_code ec;
  // A failed file_size returns the largest possible value, so it is refused as well, and an
  // oversized zip is turned away before openPack runs.
  if (fs::file_size(path, ec) > kMaxZipPack || ec) return false;
  return openPack(path).ok();
}

}  // namespace

ZV_RECORD_FIELDS(PackEntry) {
  v("id", r.id, json::kAlways);
  v("name", r.name, json::kAlways);
  v("kind", r.kind, json::kAlways);
  v("path", r.path, json::kAlways);
  v("active", r.active, json::kAlways);
}
ZV_JSON_RECORD_IMPL(PackEntry)

std::string absolutePath(std::string_view value) {
  std::error_code ec;
  auto abs = fs::absolute(fs::path(value), ec);
  if (ec) return std::string(value);
  // Gives one spelling per path for the comparisons in discover(): "/packs/a/../blue/" becomes
  // "/packs/blue". The length test below keeps the root "/" itself.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

UIPacks::UIPacks(Options o) : opts_(std::move(o)) {}

// The caller must hold mu_ exclusively. A null root selects the built-in tree or, when there is
// none, an empty one, so root_ is not null once resolved_ is set.
void UIPacks::setRoot(std::shared_ptr<const FileTree> root, std::string path) {
  if (!root) root = opts_.builtin ? opts_.builtin : std::make_shared<EmptyTree>();
  root_ = std::move(root);
  path_ = std::move(path);
  resolved_ = true;
}

void UIPacks::resolve() {
  {
    std::shared_lock lk(mu_);
    if (resolved_) return;
  }
  std::unique_lock lk(mu_);
  // Another thread may have resolved or switched between the two locks; without this second test
  // its choice would be overwritten.
  if (resolved_) return;
  std::string value = opts_.override;
  // An override of "builtin" is not empty, so it beats a saved pack. A missing saved file reads as
  // empty text and leads to the built-in tree.
  if (value.empty() && !opts_.savedChoice.empty()) {
    std::ifstream in(opts_.savedChoice);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    value = std::string(text::trimAsciiSpace(text));
  }
  if (value.empty() || value == "builtin") {
    setRoot(nullptr, "");
    return;
  }
  const std::string path = absolutePath(value);
  auto pack = openPack(path);
  // The hooks run with mu_ held exclusively here, so they must not call back into the methods that
  // lock it.
  if (!pack) {
    if (opts_.log) {
      opts_.log(fmt::format("[ui] -uipack {} unusable ({}); using the built-in UI", path,
                            pack.error().text));
    }
    if (opts_.err) {
      opts_.err(fmt::format("halvik: -uipack {} unusable ({}); falling back to the built-in UI",
                            path, pack.error().text));
    }
    setRoot(nullptr, "");
    return;
  }
  if (opts_.log)
    opts_.log(fmt::format("[ui] serving the web UI from {} (built-in UI ignored)", path));
  if (opts_.out) opts_.out(fmt::format("halvik: web UI served from {}", path));
  setRoot(std::move(*pack), path);
}

std::pair<std::shared_ptr<const FileTree>, bool> UIPacks::currentRoot() {
  resolve();
  std::shared_lock lk(mu_);
  return {root_, !path_.empty()};
}

std::string UIPacks::currentPath() {
  resolve();
  std::shared_lock lk(mu_);
  return path_;
}

Status UIPacks::switchTo(std::string_view valueIn) {
  const std::string value(text::trimAsciiSpace(valueIn));
  std::shared_ptr<const FileTree> root;
  std::string path;
  if (value.empty() || value == "builtin") {
    if (!opts_.builtin) return makeError(Errc::kUnsupported, "this build has no built-in web UI");
  } else {
    path = absolutePath(value);
    // Opened before the lock is taken, so readers are not held up, and a pack that fails to open
    // leaves the current tree in place.
    auto pack = openPack(path);
    if (!pack) return std::move(pack).error();
    root = std::move(*pack);
  }
  {
    std::unique_lock lk(mu_);
    setRoot(std::move(root), path);
  }
  // The write's result is dropped: a failed save does not undo the switch or make it return an
  // error.
  if (!opts_.savedChoice.empty()) {
    std::error_code ec;
    fs::create_directories(fs::path(opts_.savedChoice).parent_path(), ec);
    (void)configfile::WriteLogged("the chosen UI pack", opts_.savedChoice, value, fs::perms(0644),
                                  opts_.log);
  }
  if (opts_.log) {
    opts_.log(
        fmt::format("[ui] switched the web UI to {}", path.empty() ? "the built-in build" : path));
  }
  return {};
}

Status UIPacks::selectFromAPI(std::string_view idIn) {
  const std::string id(text::trimAsciiSpace(idIn));
  if (!id.empty() && id != "builtin") {
    const std::string want = lower(absolutePath(id));
    bool known = false;
    // The built-in entry has an empty path and is skipped; its two spellings were let through
    // above. The pack served now passes wherever it lies, because discover() lists it too.
    for (const auto& e : discover()) known = known || (!e.path.empty() && lower(e.path) == want);
    if (!known) {
      return makeError(Errc::kDenied,
                       fmt::format("{} is not one of the UI packs on this machine; put it in {} "
                                   "to offer it",
                                   text::goQuote(id),
                                   opts_.packDirs.empty() ? std::string("a pack folder")
                                                          : opts_.packDirs.back()));
    }
  }
  return switchTo(id);
}

std::vector<PackEntry> UIPacks::discover() {
  const std::string current = currentPath();
  std::vector<PackEntry> out;
  out.push_back({"builtin", "Built-in", "builtin", "", current.empty()});
  std::set<std::string> seen;
  std::vector<PackEntry> found;
  for (const auto& dir : opts_.packDirs) {
    std::error_code ec;
    // An error, such as a missing folder, ends the scan of this folder only, and the next one is
    // still looked through.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string path = absolutePath(it->path().string());
      std::string kind;
      std::error_code e2;
      if (it->is_directory(e2)) {
        if (fs::is_regular_file(fs::path(path) / "index.html", e2)) kind = "dir";
      } else if (lower(it->path().extension().string()) == ".zip" && usableZip(path)) {
        kind = "zip";
      }
      // A pack reached twice, say through a folder named twice in packDirs, is listed once. Only
      // usable packs enter the set, which the test after the sort relies on.
      if (kind.empty() || !seen.insert(lower(path)).second) continue;
      found.push_back({path, lastElement(path), kind, path, lower(path) == lower(current)});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const PackEntry& a, const PackEntry& b) { return lower(a.name) < lower(b.name); });
  out.insert(out.end(), found.begin(), found.end());
  // The pack served now may lie outside the pack folders or no longer pass the checks above; it is
  // then added last, after the sorted ones.
  if (!current.empty() && !seen.count(lower(current))) {
    std::error_code ec;
    out.push_back({current, lastElement(current), fs::is_directory(current, ec) ? "dir" : "zip",
                   current, true});
  }
  return out;
}

}  // namespace zv::frontend
