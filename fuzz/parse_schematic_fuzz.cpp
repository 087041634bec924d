// Feeds arbitrary bytes to parse_schematic: it must neither crash nor trip a
// sanitizer, and what it returns must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sch_parse/sch_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quor::ParsedSheet sheet = quor::parse_schematic(text);
  for (const auto& c : sheet.components) {
    if (c.boxes.empty() || !(c.boxes.front() == c.bbox)) std::abort();
  }
  return 0;
}
