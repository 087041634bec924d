// The meta document: the components of one composed sheet as JSON, in a
// compact form (page, live server) and a pretty form (render's meta file).
// Written in one pass into a growing buffer. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sch_parse/sch_parse.h"

namespace quor {

struct SheetMeta {
  ViewBox view_box{};
  std::vector<Component> components;
  std::size_t comp_count = 0;
};

// Compact form: no whitespace at all.
std::string meta_to_json(const SheetMeta& meta);
// Pretty form: two-space indentation, ": " after keys, LF line breaks, "[]"
// for empty arrays, no trailing newline.
std::string meta_to_json_pretty(const SheetMeta& meta);

}  // namespace quor
