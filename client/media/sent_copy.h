// Keeping the files the user sent: the staged copy of an upload moves into the folder "sent"
// of the working directory after it went out, so that the conversation can still show it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zv::media {

// Chooses a free path for `name` in `dir`, creating the folder: the file area's allocateIn
// (a cleaned name, "-1", "-2" ... before the extension when taken).
using AllocateIn =
    std::function<Result<std::string>(const std::string& dir, std::string_view name)>;

// Moves `source` to a free name in "<workDir>/sent" and returns its path relative to the
// working directory ("sent/<name>"), the form the sent line files as its attachment path.
// The move is a rename that never replaces a file; across file systems the bytes are
// copied into a new file (0644, or 0600 when the source is not readable by others) and
// the source is removed. On a failed copy the partial destination is removed and the
// source stays.
Result<std::string> keepSentCopy(std::string_view workDir, const AllocateIn& allocateIn,
                                 const std::string& source, std::string_view name);

// The copy step alone: `to` must not exist. Exposed for tests.
Status copyThenRemove(const std::string& from, const std::string& to);

}  // namespace zv::media
