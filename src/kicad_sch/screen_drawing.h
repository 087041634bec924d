// The drawing prepared for the screen: the composed SVG with KiCad's stroked
// text written as far fewer elements, for the viewer page (the page of
// `embed` and the live server's /state answer). A browser's cost to build,
// lay out, paint and hit-test the sheet grows with its element count, and
// KiCad writes every stroke of its text as a two-point path of its own
// (about 100,000 of the 103,000 paths of the largest demo sheet).
// Pure function, thread-safe. The file `render` writes is never prepared.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// `svg` with the paths of every stroked-text group (<g class="stroked-text">,
// KiCad's drawing of one text) merged into one path per data-cref, in the
// order each data-cref first occurs in the group; the text's <desc> stays.
// The merged path's data is its paths' data in order; a two-point segment
// ("M x1 y1 L x2 y2") that starts where the one before it ended continues
// that line ("L x2 y2"). Same stroke, same look: every stroke of such a
// group takes its style from the groups around it, and a joint of round
// caps looks like a round line join.
//
// Example: <g class="stroked-text"><desc>1</desc>
//            <path  d="M1 2\nL3 4\n"  data-cref="R1"/>
//            <path  d="M3 4\nL5 6\n"  data-cref="R1"/></g>
//   becomes <g class="stroked-text"><desc>1</desc><path d="M1 2L3 4L5 6" data-cref="R1"/></g>
//
// A group holding anything else (another element, a path with other
// attributes, a nested group) stays exactly as it was, as does everything
// outside the stroked-text groups, except invisible text: a <text> element
// with the attribute opacity="0" and only character data inside (KiCad
// writes one beside each stroked text, so that the text can be searched and
// selected in a browser) is left out. It shows nothing, yet laying out the
// 2,000 of the largest demo sheet took about a third of its page's load.
std::string screen_drawing(std::string_view svg);

}  // namespace quor
