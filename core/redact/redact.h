// Log-safe forms of codes a person pastes in (invite codes, enrol codes, circle tokens) and
// of secrets. A code is shown by its kind and its last three characters only, enough to tell
// two codes apart in a log without giving either away; a secret is not shown at all.
#pragma once

#include <string>
#include <string_view>

namespace zv::redact {

// "circle code …f3a"; a code of three characters or fewer shows none of them.
std::string Code(std::string_view kind, std::string_view code);

// The text put where a secret would have been.
inline constexpr std::string_view kHidden = "<hidden>";

}  // namespace zv::redact
