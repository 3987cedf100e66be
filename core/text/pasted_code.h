// Clean-up of codes people paste (invite codes, circle codes, contact codes). A paste copied
// out of a chat or an e-mail often carries a label in front ("Invite code:", "房间码："), a
// sentence after the code, or quotes and punctuation around it; sanitizeCode keeps the bare
// code. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::text {

// Trims white space, drops one leading label, cuts at the first white space and trims the
// punctuation , ; . " ' from both ends. "Invite Code: k7fq2 thanks" gives "k7fq2".
std::string sanitizeCode(std::string_view pasted);

// The text after one leading label and its colon (":" or the full-width "："), with the white
// space around the rest removed; the text unchanged when it starts with no label. Labels
// match without regard to case, and the colon must follow the label directly.
std::string_view stripCodeLabel(std::string_view text);

// The log line for a clean-up that changed more than the surrounding white space, or nullopt.
// The line never holds the code: it shows its kind ("invite", "circle", "contact") and last
// three characters, and only the length of the pasted text.
std::optional<std::string> noteSanitized(std::string_view kind, std::string_view pasted,
                                         std::string_view cleaned);

}  // namespace zv::text
