// Codes pasted by a person (invite codes, circle codes), often copied out of a message with a
// label in front ("Invite code:", "房间码："), a sentence after them, or punctuation around:
// sanitizeCode keeps the bare code. noteSanitized logs when the clean-up did more than trim
// blanks, without the code itself: codes give access and never reach a log in the clear.
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "core/base/logger.h"

namespace zv::access {

// Blanks trimmed; one leading label with its colon (ASCII or full-width) removed, letter case
// ignored; cut at the first white space; then the characters , ; . " ' trimmed from both
// ends. "" for a blank text.
std::string sanitizeCode(std::string_view pasted);
// The text without one leading label, or unchanged.
std::string stripCodeLabel(std::string_view text);
// "[input] <what>: using the code …abc from the pasted text; the rest was left out" when the
// cleaned code differs from the pasted text with and without its surrounding blanks.
void noteSanitized(std::string_view what, std::string_view pasted, std::string_view cleaned,
                   const LogHook& log);

}  // namespace zv::access
