// One sheet composed from its schematic text and KiCad's drawing of it: the
// components parsed from the text, the drawing cut out of the answer and
// passed through the drawing filter, tagged with the components and wrapped
// in the composed document. The one sequence behind single sheets and every
// instance of a design. Pure function, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad_sch/compose.h"
#include "kicad_sch/meta.h"
#include "util/error.h"

namespace quor {

// What became of the nets of a sheet or design when they were asked for:
// the nets document (see sheet_nets.h), or nothing and the reason.
struct NetsOutcome {
  bool asked = false;
  std::string document;           // empty unless obtained
  std::optional<Error> error;     // set when asked and not obtained
  std::vector<std::string> problems;  // parts of the drawing that could not be given one net
};

struct ComposedSheet {
  std::string svg;
  SheetMeta meta;
  NetsOutcome nets;
};

// Composes `sheet` with the components as they stand on the instance
// `instance_path` (see parse_schematic; empty = as the file gives them) from
// `answer`, the export service's SVG of it, with a hotspot per entry of
// `sheet_boxes`. The drawing comes from another program, possibly over plain
// http: only its drawing, filtered, reaches the document. `answer` is freed
// as soon as the drawing is tagged.
ComposedSheet compose_sheet(std::string_view sheet, std::string_view instance_path, std::string answer,
                            const std::vector<SheetBoxLink>& sheet_boxes = {});

}  // namespace quor
