// Which of a symbol's fields name its manufacturer part number and its
// manufacturer. Sheets spell these fields many ways ("MPN",
// "Manufacturer_Part_Number", "Mfr. Part #" ...): a name matches when it
// equals one of the names below after lower-casing ASCII letters and
// dropping spaces, underscores, hyphens and dots. Pure functions.
//
// Part number, in this order of preference:
//   MPN, Manufacturer Part Number, Manufacturer Part No, Manufacturer Part #,
//   Manufacturer PN, Mfr Part Number, Mfr Part No, Mfr Part #, Mfr PN, Mfr #,
//   Mfg Part Number, Mfg Part No, Mfg Part #, Mfg PN, MFPN
// Manufacturer, in this order of preference:
//   Manufacturer, Manufacturer Name, Mfr, Mfr Name, Mfg, Mfg Name
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sch_parse/sch_parse.h"

namespace quor {

// The name with ASCII letters lowered and " _-." dropped: "Mfr. Part #" -> "mfrpart#".
std::string folded_field_name(std::string_view name);

// The rank of `name` among the part-number names (0 is the most preferred),
// or -1 when it is not one of them.
int part_number_rank(std::string_view name);
int manufacturer_rank(std::string_view name);

// The value of the most preferred part-number (manufacturer) field whose
// value is not blank (only spaces, tabs and line breaks, or, with
// `tilde_is_empty`, a lone "~": KiCad's empty text in sheets older than
// kFormatTildeIsText); the first such field when a name occurs twice. Empty
// when there is none.
std::string manufacturer_part_number(const std::vector<Field>& fields, bool tilde_is_empty = true);
std::string manufacturer_name(const std::vector<Field>& fields, bool tilde_is_empty = true);
// The same for a part, as the format of its sheet reads a lone "~".
std::string manufacturer_part_number(const Component& part);
std::string manufacturer_name(const Component& part);

}  // namespace quor
