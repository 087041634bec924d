// The files a posted design names, checked before kicad-cli sees them: the
// sheet file of every sheet box in a .kicad_sch and the drawing sheet
// (schematic.page_layout_descr_file) of a .kicad_pro must lie inside the
// private folder the design is written to. KiCad resolves such a path
// relative to the folder of the file that names it, so that is how it is
// checked here, lexically; "${KIPRJMOD}" stands for the folder itself.
// Paths that cannot be checked are refused too: absolute ones, "~", Windows
// drives and every other variable.
//
// The sheet reader follows KiCad's own lexer (comment lines starting with
// "#", quotes only at the start of a token, escapes such as "\x2e" or "\056",
// unquoted symbols), and every property of a sheet box counts as a possible
// file name, since KiCad takes a sheet's file by name or by position.
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

// Why `path`, named by the file `member` (relative to the folder,
// "/"-separated), cannot be let through, as the end of a sentence
// ("lies outside the project"); nothing when it resolves inside the folder.
// An empty path names nothing and passes.
std::optional<std::string> outside_path_problem(std::string_view member, std::string_view path);

// Each sheet box of a .kicad_sch text, at any depth: its name (the
// "Sheetname" property, else its first) and the values of all its
// properties, in order.
struct SheetBox {
  std::string name;
  std::vector<std::string> values;
};
std::vector<SheetBox> sheet_boxes(std::string_view text);

// The one-line reason to refuse `member` with `text`, or empty when every
// path it names resolves inside the folder. Only ".kicad_sch" and
// ".kicad_pro" members name files. Examples:
//   file "top.kicad_sch": sheet "x" names "/etc/secret.kicad_sch", which lies outside the project
//   file "amp.kicad_pro": the drawing sheet names "../x.kicad_wks", which lies outside the project
//   file "top.kicad_sch": sheet "x" names "${HOME}/a.kicad_sch", which uses a variable other than ${KIPRJMOD}
std::string reference_problem(std::string_view member, std::string_view text);

}  // namespace quor
