// The bill of materials of a design: its placed parts grouped into lines the
// way KiCad's own BOM export groups them (`kicad-cli sch export bom
// --group-by Value,Footprint`), so that the two agree line for line.
//
// The rules, as KiCad 9 applies them:
// - Power symbols are no parts (the reader leaves those of the power library
//   out, and in KiCad 10 sheets every symbol defined as power), nor is any part whose reference starts with '#' (power symbols and
//   flags of other libraries, logos): KiCad lists those nowhere, not even
//   among the parts excluded from the BOM.
// - A part whose symbol is excluded from the BOM (in_bom no) is left out of
//   the lines; it is listed apart, grouped the same way, in `excluded`.
// - The units of a multi-unit part share one reference and count once; so
//   does a reference that several sheet instances give the same part.
// - Parts join a line when they agree on every grouping field (texts
//   compared exactly as written, text variables unresolved; grouping by
//   Reference compares only the letters before the number). With no
//   grouping field every reference is its own line.
// - A line shows its value and footprint with ${FIELD} variables resolved
//   from each part's own fields; parts that then differ show their distinct
//   texts joined by "," ("c=100u,l=100u,r=5" for three parts whose value is
//   ${SIM.PARAMS}).
// - A line is DNP when its parts are marked do-not-populate.
// - References are sorted naturally (C2 before C10), letters ignoring case;
//   lines in the order of their first reference.
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sch_parse/hierarchy.h"
#include "sch_parse/sch_parse.h"

namespace quor {

struct BomLine {
  std::vector<std::string> refs;  // natural order, each reference once
  std::string value;
  std::string footprint;
  std::size_t qty = 0;  // refs.size()
  bool dnp = false;
  // Every other field of the line's parts that is not blank, in the order
  // the parts name them (Reference, Value and Footprint left out), variables
  // resolved. When the parts disagree, their distinct values joined by ", "
  // in reference order.
  std::vector<std::pair<std::string, std::string>> fields;
  // What the catalogue and the wiki are asked about the line: the first
  // part's (in reference order) manufacturer part number (part_fields.h),
  // else its value, and the first LCSC number among its parts.
  std::string lookup_mpn;
  std::string lcsc;
};

struct Bom {
  std::vector<BomLine> lines;
  std::vector<BomLine> excluded;  // parts excluded from the BOM
};

// The fields KiCad's grouped BOM groups by.
inline const std::vector<std::string> kDefaultBomGroupBy{"Value", "Footprint"};

// Negative, zero or positive as `a` sorts before, with or after `b`: runs of
// ASCII digits compare as numbers, other characters one by one with ASCII
// letters folded to upper case; a string that is a prefix of the other sorts
// first ("R2" < "R10" < "r11" < "RV1").
int natural_compare(std::string_view a, std::string_view b);

// The text of the field `name` of `part` (matched ignoring ASCII case):
// Reference, Value and Footprint as the sheet instance has them, any other
// field as the file has it; empty when the part has no such field.
std::string bom_field(const Component& part, std::string_view name);

// Every placed part of every sheet instance of `design` (placeholders have
// none), instance by instance, each with the reference that instance gives
// it; references starting with '#' left out.
std::vector<Component> design_parts(const Hierarchy& design);

// The placed parts of one sheet read on its own, named as the sheet names
// them when it is the root of its design.
std::vector<Component> sheet_parts(std::string_view text);

// The lines of `parts` (every placed symbol of every sheet instance, in
// instance order) grouped by the fields named in `group_by`.
Bom group_bom(const std::vector<Component>& parts,
              const std::vector<std::string>& group_by = kDefaultBomGroupBy);

}  // namespace quor
