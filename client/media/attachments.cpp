/*
 * Turns a peer key and a path into the absolute path of an existing file, checking the
 * conversation's lines before it touches the disk.
 */
#include "client/media/attachments.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/text/space.h"

namespace zv::media {

std::string absoluteFrom(std::string_view dir, std::string_view path) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(dir) / p;
  // A normalized "/a/b/" still ends in a slash, so the loop below cuts it; the size check keeps
  // "/" whole.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> zvAttachmentPath(const ConversationFiles& conversation,
                                     std::string_view workDir, std::string_view peerKey,
                                     std::string_view path) {
  path = text::trimAsciiSpace(path);
  if (path.empty() || !conversation) {
    return makeError(Errc::kNotFound, "no such file in this conversation");
  }
  bool found = false;
  conversation([&](const AttachedFile& f) {
    // Plain assignment is enough because returning true ends the walk, so a later line cannot
    // overwrite a match. The path is compared as the line spells it, before it is made absolute.
    found = f.peer == peerKey && !f.isDir && f.path == path;
    return found;
  });
  if (!found) return makeError(Errc::kNotFound, "that file is not part of this conversation");
  std::string abs = absoluteFrom(workDir, path);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return makeError(Errc::kNotFound,
                     std::filesystem::path(abs).filename().string() + " is not there any more");
  }
  return abs;
}

}  // namespace zv::media
