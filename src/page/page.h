// The self-contained page: the viewer page with the sheet's data (its drawing
// prepared for the screen and its meta document, see page/sheet_json.h) and
// the whole viewer script inline, so it opens with no server and no other
// file.
// Pure function, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad_sch/compose_sheet.h"
#include "kicad_sch/project.h"

namespace quor {

// The page for `sheet`, named `name` (the viewer shows it in the tab's
// title), built from the page template and viewer script built into the
// program.
std::string build_page(const ComposedSheet& sheet, std::string_view name);

// The same from explicit template and script texts; every occurrence of the
// external viewer script element in `page_template` is replaced.
std::string build_page(const ComposedSheet& sheet, std::string_view name, std::string_view page_template,
                       std::string_view viewer_js);

// The page of a whole hierarchical design, named `name`: window.__SCH__ is
// design_json (page/sheet_json.h), every sheet instance with its place in
// the tree, its meta document and its compressed screen drawing.
std::string build_project_page(const ComposedProject& project, std::string_view name);
std::string build_project_page(const ComposedProject& project, std::string_view name,
                               std::string_view page_template, std::string_view viewer_js);

// The same page with one more global, window[global] = `json` (made safe
// for the inline script as the design data is), and more elements of packed
// text, `blobs` as (element id, base64 text), beside the drawings.
std::string build_project_page(const ComposedProject& project, std::string_view name, std::string_view global,
                               const std::string& json, std::vector<std::pair<std::string, std::string>> blobs);

}  // namespace quor
