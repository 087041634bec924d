// The KiCad demo designs installed with KiCad, for the tests that compare
// the program with kicad-cli over all of them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <vector>

namespace quor::testing {

inline const std::filesystem::path kDemos = "/usr/share/kicad/demos";

// Every design root of the demos: a .kicad_sch named like a .kicad_pro beside it.
inline std::vector<std::filesystem::path> design_roots() {
  std::vector<std::filesystem::path> roots;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kDemos)) {
    if (entry.path().extension() != ".kicad_pro") continue;
    std::filesystem::path root = entry.path();
    root.replace_extension(".kicad_sch");
    if (std::filesystem::is_regular_file(root)) roots.push_back(root);
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

}  // namespace quor::testing
