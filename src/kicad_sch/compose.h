// Sheet composition: ties KiCad's drawing to the parsed components and wraps
// it in the composed interactive SVG (background, tagged drawing, hotspot
// overlay). Pure functions, thread-safe; the expressions are constants compiled
// once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sch_parse/sch_parse.h"

namespace quor {

// The drawing inside the answer's first <svg ...> start tag and its last
// </svg>; empty when there is no start tag.
std::string_view extract_drawing(std::string_view answer);

// Rewrites every matched path, rect and circle start tag and adds
// data-cref="REF" to those whose box falls inside a component's box.
std::string tag_drawing(std::string_view drawing, const std::vector<Component>& components);

// Reference of the component owning the smallest box (grown by 1.4 on each
// side) that holds `element`; earlier wins on equal areas. None if no box does.
std::optional<std::string_view> match_component(const BBox& element, const std::vector<Component>& components);

// & < > and " as entities; everything else unchanged.
std::string escape_xml(std::string_view text);

// A sheet box on a page of a hierarchical design: where it stands (sheet
// millimetres) and the sheet instance it opens.
struct SheetBoxLink {
  BBox box;
  std::string path;  // KiCad's instance path of the sheet it opens
  std::string name;  // its sheet name
};

// The composed document around an already tagged drawing.
std::string compose_document(const ViewBox& view_box, std::string_view tagged_drawing,
                             const std::vector<Component>& components);

// The same with a hotspot per sheet box, ahead of the components' ones in the
// overlay: <rect class="quor-sheet-box" ... data-sheet="PATH"> holding a
// <title> with the sheet's name. No boxes gives exactly the document above.
std::string compose_document(const ViewBox& view_box, std::string_view tagged_drawing,
                             const std::vector<Component>& components,
                             const std::vector<SheetBoxLink>& sheet_boxes);

}  // namespace quor
