// The review page of two revisions: the page of the new revision's design
// (as `embed` writes it) with the change list and the old revision's
// drawings beside it, for the viewer's review mode (assets/viewer/review.js).
// Pure function, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "diff/revisions.h"

namespace quor {

// window.__DIFF__ of the page:
//   {"old":[{"path","svgzId"}],                  the old drawings, packed like the new ones
//    "sheets":[{"path","name","state","added","removed","changed","nets"}],
//    "parts":[{"kind":"added"|"removed"|"changed","ref","sheet","value","footprint",
//              "fields":[[NAME,OLD,NEW]],"moved","box":[x,y,w,h]}],   box in sheet millimetres
//    "nets":[{"kind","name","added":[[REF,PIN]],"removed":[[REF,PIN]]}]}
// `outcome` must hold both revisions' drawings.
std::string review_json(const DiffOutcome& outcome, std::vector<std::pair<std::string, std::string>>* blobs);

std::string build_review_page(const DiffOutcome& outcome, std::string_view name);

}  // namespace quor
