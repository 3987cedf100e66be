// The files compiled into the program: the built-in user interface (the web application's
// build output, or a small index page in a build made without it) and the program's icon.
// The build step is described in docs/builtin-ui.md.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "client/frontend/file_tree.h"

namespace zv::frontend {

// Every file of the built-in user interface: {path relative to its root, bytes}.
std::vector<std::pair<std::string_view, std::string_view>> builtinFiles();
// The program's icon (a Windows icon file), served as "/favicon.ico".
std::string_view programIcon();

// The built-in user interface as a file tree; none when the build holds no "index.html".
std::shared_ptr<const FileTree> builtinUI();

}  // namespace zv::frontend
