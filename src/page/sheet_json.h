// The data the viewer script reads: one sheet (its name, its drawing
// prepared for the screen, see kicad_sch/screen_drawing.h, and its compact
// meta document) or a whole design. Written here only, for the pages and for
// the live server alike. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad_sch/compose_sheet.h"
#include "kicad_sch/project.h"

namespace quor {

// zlib's level for the drawings and nets packed into a design's data: level
// 4 takes half the time of the default level 6 for about 6% more bytes on a
// large design's drawings (vme-wren: 11.8 MB against 11.2 MB of gzip).
inline constexpr int kPackLevel = 4;

// The two layouts of one sheet's data.
enum class SheetForm {
  kJson,    // {"name":NAME,"svg":SVG,"meta":META}: the live server's /state answer
  kScript,  // {svg:SVG,meta:META,name:NAME}: the object a page's data script assigns
};

// The data of `sheet`, named `name`; name and drawing as JSON strings, the
// meta document as an object, "nets", the nets document, when the
// sheet's nets are known, and "parts" (see parts_json.h) when its
// components carry anything beyond the meta document.
std::string sheet_json(const ComposedSheet& sheet, std::string_view name, SheetForm form = SheetForm::kJson);

// The design as one JSON object, as the viewer takes it (in a page and from
// the live server): {"name", "sheets": [{"path", "name", "page", "file",
// "stem", "parent", "problem", "svgz", "meta"}, ...]}, instances in the
// hierarchy's order (root first). "parent" is the index of the parent
// instance, -1 for the root; "svgz" the instance's drawing prepared for the
// screen, gzip-compressed and base64-encoded, so the text stays small and
// the browser parses a drawing only when its sheet is opened; "meta" the
// compact meta document; "parts" as for a sheet, when present. When the
// design's nets are known, "netsz" holds
// the nets document, gzip-compressed and base64-encoded like a drawing.
//
// With `blobs`, each of those texts goes there instead, as (element id,
// text): the sheet has "svgzId": "quor-sheet-i" in place of "svgz", the
// design "netszId": "quor-nets" in place of "netsz". A page carries them in
// elements of their own, which the browser's script engine never parses.
std::string design_json(const ComposedProject& project, std::string_view name,
                        std::vector<std::pair<std::string, std::string>>* blobs = nullptr);

// A sheet's drawing as the live server serves it on its own: the drawing
// prepared for the screen, gzip-compressed, named by `hash`: 32 hex digits
// of the SHA-256 of its text.
struct ServedDrawing {
  std::string hash;
  std::string gzip;
};

// The design as the live server's /state answers it: design_json with
// "svgUrl": "sheet/HASH.svg" (an address relative to the server's root) in
// place of each sheet's "svgz", and that sheet's drawing in `drawings`, one
// per instance in the same order. The answer stays small; a page fetches a
// drawing when it opens its sheet, and may keep it for good, as its address
// changes with its content.
std::string served_design_json(const ComposedProject& project, std::string_view name,
                               std::vector<ServedDrawing>& drawings);

}  // namespace quor
