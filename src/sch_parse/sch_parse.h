// Schematic reading: turns the text of one .kicad_sch sheet into its placed
// components (properties, placement, boxes, pin count) and a view box. Never
// fails: malformed input only yields fewer components or empty fields.
// Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// Axis-aligned box in sheet millimetres (y grows downwards).
struct BBox {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool operator==(const BBox&) const = default;
};

// One property of a placed symbol, as the file holds it.
struct Field {
  std::string name;
  std::string value;
  bool hidden = false;  // (hide yes), or the older bare `hide`, in its effects
  bool operator==(const Field&) const = default;
};

// One variant record of a symbol's instance entry, as the file holds it:
// (variant (name "V") (dnp yes) (in_bom no) (field (name "Value") (value "2k"))).
// A flag the record leaves out is absent.
struct SymbolVariant {
  std::string name;
  std::optional<bool> dnp, in_bom, on_board, exclude_from_sim;
  std::vector<Field> fields;  // name and value only, in the record's order
  bool operator==(const SymbolVariant&) const = default;
};

// One placed symbol. Texts are copied verbatim from between the file's quotes.
struct Component {
  std::string reference;
  std::string value;
  std::string footprint;
  std::string lcsc;
  std::string description;
  std::string datasheet;
  double x = 0;
  double y = 0;
  BBox bbox;                 // body box
  std::size_t pin_count = 0;
  std::vector<BBox> boxes;   // body box first, then one per visible property text
  unsigned unit = 0;         // the symbol's (unit N), or its instance's; 0 when absent
  std::string uuid;          // the symbol's own (uuid), empty when absent
  std::string lib_id;
  double angle = 0;          // the third number of its (at x y angle)
  char mirror = 0;           // 'x', 'y' or 0
  // Every property in the file's order, hidden ones too. Reference, Value and
  // Footprint hold the sheet instance's texts, as the fields above do.
  std::vector<Field> fields;
  bool dnp = false;          // (dnp yes)
  bool in_bom = true;        // (in_bom no) clears it
  bool on_board = true;      // (on_board no) clears it
  bool exclude_from_sim = false;
  // The sheet's file format (sheet_format_version), which says how texts
  // such as a lone "~" are meant.
  int format = 0;
  // The variant records of the instance entry the reference was taken from;
  // the fields above never take their texts.
  std::vector<SymbolVariant> variants;
};

// View box: x, y, width, height.
using ViewBox = std::array<double, 4>;

struct ParsedSheet {
  std::vector<Component> components;  // file order
  ViewBox view_box{};
};

// The file formats (the N of a sheet's `(version N)`) from which KiCad reads
// a sheet differently; a sheet of an older format reads as it always has.
//   kFormatKicad10: the first of KiCad 10. A symbol whose library definition
//     is a power symbol ((power), (power global), (power local)) is no part,
//     whatever its library; a placed symbol shows the drawing and pins of its
//     body style ((body_style N), formerly (convert N)) only.
//   kFormatTildeIsText: a lone "~" is the text "~", no longer the mark of an
//     empty text.
//   kFormatRuleAreaFlags: a rule area's (dnp yes), (in_bom no), (on_board no)
//     and (exclude_from_sim yes) apply to every symbol whose box touches it.
//   kFormatStackedPins: a pin number "[1-3,A5]" stands for the pins 1, 2, 3
//     and A5 at one place (stacked_pin_numbers).
inline constexpr int kFormatKicad10 = 20250222;
inline constexpr int kFormatTildeIsText = 20250318;
inline constexpr int kFormatRuleAreaFlags = 20250610;
inline constexpr int kFormatStackedPins = 20250901;

// The N of `(version N)` in the sheet's (kicad_sch ...) block; 0 when absent
// or not a number.
int sheet_format_version(std::string_view text);

// The pin numbers a pin number of format kFormatStackedPins or later stands
// for: "[1-3,5]" -> 1 2 3 5, "[A1-A3]" -> A1 A2 A3, "[7]" -> 7. Items are
// separated by commas and trimmed of spaces; a range joins two numbers with
// one prefix, the first not above the second. A number without brackets, or
// one whose brackets or ranges are malformed ("[9-8]", "[x", "[A1-B2]"),
// stands for itself. A range stops after 4096 numbers.
std::vector<std::string> stacked_pin_numbers(std::string_view number);

ParsedSheet parse_schematic(std::string_view text);

// The components of `text` as they stand on one sheet instance, named by
// KiCad's instance path ("/root-uuid/sheet-uuid/...", see hierarchy.h). A
// symbol whose (instances (project ... (path "INSTANCE_PATH" ...))) has an
// entry for that path takes its reference and unit from it, and its value
// and footprint too where the entry holds them; every other symbol, and
// every field the entry leaves out, follows parse_schematic(text). An empty
// path gives exactly parse_schematic(text).
ParsedSheet parse_schematic(std::string_view text, std::string_view instance_path);

// Whether a property of this name holds the part's LCSC number ("LCSC",
// "LCSC PN", "JLCPCB", "LCSC Part", "LCSC#", "LCSC Part #", "LCSC Part
// Number"; ASCII letters in any case). The last such property wins.
bool is_lcsc_field(std::string_view name);

// Every block headed by "(symbol" followed by tab, LF, FF, CR or space
// (not "("), with the same scanning rules as find_blocks.
std::vector<std::string_view> symbol_blocks(std::string_view text);

// The (n+1)-th double-quoted string of `block` (n = 0 is the first), with
// KiCad's escapes resolved (kicad_unescape): `"Conn 0.1\" 2x5"` is the text
// Conn 0.1" 2x5. Absent when there are fewer strings.
std::optional<std::string> quoted_string(std::string_view block, std::size_t n);

// A captured number ("-", digits and dots) as the nearest double; a leading or
// trailing dot is accepted. An absent capture or an invalid number gives 0.0.
double number_or_zero(std::optional<std::string_view> capture);

}  // namespace quor
