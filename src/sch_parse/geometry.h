// Internals of schematic reading shared by the extraction and the geometry:
// fixed regular expressions searched from their literal start, the library
// outline table, the placement transform, body and text boxes, and the sheet
// extent. Pure functions; the compiled expressions are immutable and shared.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sch_parse/sch_parse.h"

namespace quor::sch {

// A fixed regular expression (Latin-1, so every byte can match) whose every
// match begins with `literal`. Searching jumps from one occurrence of the
// literal to the next and tries the expression anchored there, which finds
// the same leftmost match as an unanchored search, only faster.
class Pattern {
 public:
  Pattern(std::string_view literal, const char* pattern);

  // Number of capture groups.
  int groups() const { return re_.NumberOfCapturingGroups(); }

  // Leftmost match starting at or after `pos`. On success m[0] is the whole
  // match and m[1..groups()] the groups (null data when a group took no
  // part). `m` must hold 1 + groups() pieces.
  bool find(std::string_view text, std::size_t pos, re2::StringPiece* m) const;

 private:
  std::string literal_;
  RE2 re_;
};

// `(at X Y [ANGLE])`: groups x, y and the optional angle in degrees.
const Pattern& position_pattern();

// A capture as number_or_zero expects it: absent when the group took no part.
std::optional<std::string_view> capture(const re2::StringPiece& piece);

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

enum class Mirror { none, x, y };

// Where and how a symbol is placed on the sheet.
struct Placement {
  double x = 0;
  double y = 0;
  double angle = 0;  // degrees
  Mirror mirror = Mirror::none;
};

// The drawing of one unit and body style of a library symbol (its
// sub-symbol NAME_U_B): the body style B (0 for every body style), its
// outline points and its number of pins.
struct LibraryBody {
  int body = 0;
  std::vector<Point> points;
  std::size_t pins = 0;
};

// Library symbols read from the library section: outline points (library
// coordinates, y up) by name, the later of two equal names winning; pin counts
// by name, the first of two equal names winning. The same per sub-symbol in
// `bodies`, and the names of power symbols, the later definition winning.
struct Library {
  std::unordered_map<std::string, std::vector<Point>> outlines;
  std::unordered_map<std::string, std::size_t> pin_counts;
  std::unordered_map<std::string, std::vector<LibraryBody>> bodies;
  std::unordered_set<std::string> power;
};

Library read_library(std::string_view section);

// The outline points of one library symbol block: rectangle corners, polyline
// points, circle bounding squares, then pin ends, in that order.
std::vector<Point> outline_points(std::string_view symbol_block);
// The same with the symbol's pin blocks already found.
std::vector<Point> outline_points(std::string_view symbol_block, const std::vector<std::string_view>& pins);

// A library point placed on the sheet: mirrored and flipped to y down, then
// rotated by the placement angle and moved to the placement point.
Point place(Point p, const Placement& at);

// Box of the placed outline of `lib_id`, or the 5.08 square around the
// placement point when the library has no points for it.
BBox body_box(const Library& lib, const std::string& lib_id, const Placement& at);

// Box of the placed drawing of body style `body` of `lib_id`: the points of
// its sub-symbols whose body style is 0 or `body`, or the 5.08 square around
// the placement point when they have none. A symbol without sub-symbols
// gives body_box(lib, lib_id, at).
BBox body_box(const Library& lib, const std::string& lib_id, const Placement& at, int body);

// The pins of the sub-symbols of `lib_id` whose body style is 0 or `body`;
// the pin count of the whole symbol when it has no sub-symbols.
std::size_t body_pin_count(const Library& lib, const std::string& lib_id, int body);

// Estimated box of a visible property text, or none for a hidden or empty
// text or one without a position. With `tilde_is_empty` (sheets older than
// kFormatTildeIsText) a lone "~" counts as empty.
std::optional<BBox> property_text_box(std::string_view property_block, bool tilde_is_empty = true);

// Running extent of the drawn content; starts empty.
struct Extent {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();

  void add(const BBox& b);
  void add(Point p);
  // The extent with a margin of 5 on each side, as x, y, width, height; an
  // empty extent counts as 0..100 on both axes.
  ViewBox view_box() const;
};

// Widens `extent` by every point of every wire of `instance_text`.
void add_wires(Extent& extent, std::string_view instance_text);

}  // namespace quor::sch
