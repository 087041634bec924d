// Reads the export service's answer for a whole project,
// {"sheets": {NAME: SVG, ...}}, in one pass over the text: each drawing is
// unescaped straight into its own string, with long runs of plain bytes
// copied at once. Members of the top object other than "sheets" are checked
// and skipped. Pure function, thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quor {

struct SheetsAnswer {
  bool valid = false;        // a JSON object, read to its end, with nothing wrong in it
  bool has_sheets = false;   // it holds a "sheets" member
  std::map<std::string, std::string> sheets;
  std::string problem;       // why it is not valid: "not valid JSON (at byte 30)", ...
};

SheetsAnswer read_sheets_answer(std::string_view text);

}  // namespace quor
