// The page data's "parts": what the viewer needs about each placed symbol
// beyond the meta document (which keeps its six texts, placement and box):
// library id, unit, DNP / BOM / board flags, the recognised manufacturer
// part number and manufacturer, and every other property in the file's
// order with its visibility. Pure functions, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "sch_parse/sch_parse.h"

namespace quor {

// One JSON object per component, in the components' order, as a JSON
// array: {"lib": "Device:R", "unit": 2, "dnp": 1, "bom": 0, "board": 0,
// "mpn": "...", "mfr": "...", "f": [["Tolerance", "1%", 1], ...]}. Keys at
// their default (no unit, not DNP, in the BOM, on the board, no text) are
// left out; "f" lists the properties other than those the meta document
// carries (Reference, Value, Footprint, Description, Datasheet and the LCSC
// number's field), the third element 1 for a hidden one. Empty when no
// component has anything to carry, so the page data may leave the key out.
std::string parts_json(const std::vector<Component>& components);

}  // namespace quor
