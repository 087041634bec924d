// Whether a sheet's text is a whole KiCad schematic before `bom` reads parts
// out of it: the reader takes what it can find and never fails, so a sheet
// cut short, damaged or left with merge-conflict markers would give a wrong
// parts list without a word. Pure function, thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quor {

// Deeper than any sheet KiCad writes; keeps the check's memory bounded.
inline constexpr std::size_t kMaxSheetDepth = 4096;

// Why `text` is not one whole (kicad_sch ...) block, naming the line (from
// 1) where the trouble is; nothing when it is. Checked in one pass, outside
// quoted strings (whose backslash escapes are KiCad's):
//   "line 1: not a KiCad schematic: the file does not begin with (kicad_sch"
//   "line 512: the (property block that opens there is never closed: the file is cut short or damaged"
//   "line 40: a quoted text opens there and is never closed: the file is cut short or damaged"
//   "line 900: text after the end of the (kicad_sch block"   (also after a ")" too many)
//   "line 77: a merge-conflict marker (<<<<<<<): resolve the conflict, then read the file again"
//   "line 3: blocks nested more than 4096 deep, deeper than KiCad writes them"
std::optional<std::string> unreadable_sheet_reason(std::string_view text);

}  // namespace quor
