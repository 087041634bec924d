/*
 * Turns a hierarchy and its exported drawings into one composed sheet per instance, matched by
 * plot stem. A serial part first computes stems, collects box links under their parents and hands
 * out the drawings, returning an error if one is absent. Only then do threads start, each writing
 * just the slots whose indices it took.
 */
#include "kicad_sch/project.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kicad_sch/compose.h"

namespace quor {

Result<ComposedProject> compose_project(Hierarchy hierarchy, std::map<std::string, std::string> drawings) {
  ComposedProject out;
  const std::size_t n = hierarchy.instances.size();
  out.sheets.resize(n);
  out.stems.resize(n);
  std::vector<std::vector<SheetBoxLink>> boxes(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.stems[i] = kicad_plot_stem(hierarchy, i);
    const SheetInstance& inst = hierarchy.instances[i];
    if (inst.parent != SheetInstance::npos) boxes[inst.parent].push_back({inst.box, inst.path, inst.name});
  }
  // Each instance's drawing, moved out of the answer (copied only for a
  // name that several instances share).
  std::map<std::string_view, std::size_t> uses;
  // The keys are views into out.stems, so those strings must stay put while the map is used.
  // Placeholders take no drawing, and counting them would keep a shared count from reaching zero.
  for (std::size_t i = 0; i < n; ++i) {
    if (!hierarchy.instances[i].placeholder) ++uses[out.stems[i]];
  }
  std::vector<std::string> answers(n);
  for (std::size_t i = 0; i < n; ++i) {
    const SheetInstance& inst = hierarchy.instances[i];
    if (inst.placeholder) continue;
    const auto drawing = drawings.find(out.stems[i]);
    if (drawing == drawings.end()) {
      const std::string shown = inst.parent == SheetInstance::npos ? "the root sheet" : "sheet \"" + inst.name + "\"";
      return std::unexpected(Error("quor-sheet-export returned no drawing for " + shown + " (" + inst.file + ")",
                                   "the answer has no " + out.stems[i] + ".svg; the service may run another KiCad "
                                   "version that names its files differently"));
    }
    // With two users of a name the count goes 2, 1, 0: the first gets a copy, the second the
    // original.
    answers[i] = --uses[out.stems[i]] == 0 ? std::move(drawing->second) : drawing->second;
  }
  std::map<std::string, std::string>().swap(drawings);

  // The sheets are independent: each thread takes the next one.
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < n;) {
      const SheetInstance& inst = hierarchy.instances[i];
      ComposedSheet& sheet = out.sheets[i];
      if (inst.placeholder) {
        // An empty A4 page (landscape, in millimetres), as KiCad would give
        // a sheet without content.
        sheet.meta.view_box = {0, 0, 297, 210};
        sheet.svg = compose_document(sheet.meta.view_box, "", {});
        continue;
      }
      sheet = compose_sheet(hierarchy.files.at(inst.file), inst.path, std::move(answers[i]), boxes[i]);
    }
  };
  // hardware_concurrency may return 0, which becomes 1. With 3 sheets and 8 threads, two are
  // started and the caller is the third.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  {
    // Leaving this block joins the threads, so the hierarchy they read is moved away only after
    // their work ends.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads && t < n; ++t) pool.emplace_back(work);
    work();
  }
  out.hierarchy = std::move(hierarchy);
  return out;
}

}  // namespace quor
