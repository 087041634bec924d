// Fuzzes the drawing tagger on SVG-like text. The input's first bytes give a
// few components and their boxes; the rest is the drawing. The tagger must
// agree byte for byte with a plain global search of each expression over the
// whole text, and extraction and the document must not fault. The drawing
// filter's output must read back as itself: a second pass that found an
// element left open, a closing tag without its element or a stray "<" would
// change it.
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad_sch/compose.h"
#include "kicad_sch/sanitize.h"
#include "tests/support/reference_tagger.h"

namespace quor {
namespace {

using reference::reference_tag;

// Component boxes from the input: per component one byte (box count, 1..3),
// then four bytes per box (x, y as signed bytes; width and height 0..31, or
// NaN for 255).
std::vector<Component> take_components(std::string_view& in) {
  std::vector<Component> comps;
  if (in.empty()) return comps;
  const std::size_t n = static_cast<unsigned char>(in[0]) % 10;
  in.remove_prefix(1);
  for (std::size_t i = 0; i < n && !in.empty(); ++i) {
    const std::size_t boxes = 1 + static_cast<unsigned char>(in[0]) % 3;
    in.remove_prefix(1);
    Component c;
    c.reference = (i % 3 == 2) ? std::string() : "R" + std::to_string(i) + (i % 2 ? "&<\"" : "");
    for (std::size_t k = 0; k < boxes && in.size() >= 4; ++k) {
      const auto size = [](unsigned char b) {
        return b == 255 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(b % 32);
      };
      const double x = static_cast<signed char>(in[0]);
      const double y = static_cast<signed char>(in[1]);
      c.boxes.push_back(
          {x, y, x + size(static_cast<unsigned char>(in[2])), y + size(static_cast<unsigned char>(in[3]))});
      in.remove_prefix(4);
    }
    if (!c.boxes.empty()) c.bbox = c.boxes.front();
    comps.push_back(std::move(c));
  }
  return comps;
}

}  // namespace
}  // namespace quor

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<quor::Component> comps = quor::take_components(in);
  const std::string tagged = quor::tag_drawing(in, comps);
  if (tagged != quor::reference::reference_tag(in, comps)) std::abort();
  const std::string_view drawing = quor::extract_drawing(in);
  if (!drawing.empty() &&
      (drawing.data() < in.data() || drawing.data() + drawing.size() > in.data() + in.size())) {
    std::abort();
  }
  (void)quor::compose_document({0, 0, 100, 100}, tagged, comps);
  const std::string clean = quor::sanitize_drawing(in);
  if (quor::sanitize_drawing(clean) != clean) std::abort();
  return 0;
}
