// Finding an attachment's file from the conversation: the user interface names a file by the
// conversation's peer key and the path the conversation holds, and only a file that a line
// of that very conversation carries is ever opened.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv::media {

// One line's attachment, as the conversation holds it.
struct AttachedFile {
  std::string_view peer;  // the line's conversation
  std::string_view path;  // the attachment's local path
  bool isDir = false;
};

// Calls `visit` for the attachment of every line that has one, oldest line first, until
// `visit` returns true. The chat area implements it over a snapshot of its conversation; an
// empty function means there is no conversation (yet).
using AttachmentVisitor = std::function<bool(const AttachedFile&)>;
using ConversationFiles = std::function<void(const AttachmentVisitor&)>;

// The absolute path of the file `path` (blanks around it removed) attached in the
// conversation `peerKey`. A relative path is taken from `workDir`. Errors:
// "no such file in this conversation" (empty path, no conversation),
// "that file is not part of this conversation", "<base name> is not there any more" (gone,
// or a folder now).
Result<std::string> zvAttachmentPath(const ConversationFiles& conversation,
                                     std::string_view workDir, std::string_view peerKey,
                                     std::string_view path);

// `path` made absolute against `dir` and cleaned ("." and ".." resolved by name).
std::string absoluteFrom(std::string_view dir, std::string_view path);

}  // namespace zv::media
