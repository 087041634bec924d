#include "diff/review_page.h"

#include <nlohmann/json.hpp>

#include "kicad_sch/screen_drawing.h"
#include "page/page.h"
#include "page/sheet_json.h"
#include "util/base64.h"
#include "util/gzip.h"

namespace quor {
namespace {

using J = nlohmann::ordered_json;

J box_of(const BBox& b) { return J::array({b.min_x, b.min_y, b.max_x - b.min_x, b.max_y - b.min_y}); }

J pins(const std::vector<PinRef>& list) {
  J a = J::array();
  for (const auto& [ref, pin] : list) a.push_back(J::array({ref, pin}));
  return a;
}

const char* state_name(SheetSummary::State s) {
  switch (s) {
    case SheetSummary::State::kAdded: return "added";
    case SheetSummary::State::kRemoved: return "removed";
    case SheetSummary::State::kChanged: return "changed";
    case SheetSummary::State::kSame: break;
  }
  return "same";
}

}  // namespace

std::string review_json(const DiffOutcome& outcome, std::vector<std::pair<std::string, std::string>>* blobs) {
  const Changes& c = outcome.changes;
  J doc = J::object();
  J old = J::array();
  if (outcome.old_side.drawn) {
    const ComposedProject& p = *outcome.old_side.drawn;
    for (std::size_t i = 0; i < p.sheets.size(); ++i) {
      std::string id = "quor-old-sheet-" + std::to_string(i);
      old.push_back(J{{"path", p.hierarchy.instances[i].path}, {"svgzId", id}});
      blobs->emplace_back(std::move(id), base64_encode(gzip_compress(screen_drawing(p.sheets[i].svg), kPackLevel)));
    }
  }
  doc["old"] = std::move(old);
  J sheets = J::array();
  for (const SheetSummary& s : c.sheets) {
    sheets.push_back(J{{"path", s.path},
                       {"name", s.name},
                       {"state", state_name(s.state)},
                       {"added", s.parts_added},
                       {"removed", s.parts_removed},
                       {"changed", s.parts_changed},
                       {"nets", s.nets}});
  }
  doc["sheets"] = std::move(sheets);
  J parts = J::array();
  const auto entry = [&](const char* kind, const PartEntry& e) {
    parts.push_back(J{{"kind", kind},
                      {"ref", e.ref},
                      {"sheet", e.sheet},
                      {"value", e.value},
                      {"footprint", e.footprint},
                      {"fields", J::array()},
                      {"moved", false},
                      {"box", box_of(e.bbox)}});
  };
  for (const PartEntry& e : c.added) entry("added", e);
  for (const PartEntry& e : c.removed) entry("removed", e);
  for (const PartChange& p : c.changed) {
    J fields = J::array();
    for (const FieldChange& f : p.fields) fields.push_back(J::array({f.name, f.old_text, f.new_text}));
    parts.push_back(J{{"kind", "changed"},
                      {"ref", p.ref},
                      {"sheet", p.sheet},
                      {"value", ""},
                      {"footprint", ""},
                      {"fields", std::move(fields)},
                      {"moved", p.moved},
                      {"box", box_of(p.new_bbox)},
                      {"oldBox", box_of(p.old_bbox)}});
  }
  doc["parts"] = std::move(parts);
  J nets = J::array();
  for (const auto& n : c.nets_added) nets.push_back(J{{"kind", "added"}, {"name", n}});
  for (const auto& n : c.nets_removed) nets.push_back(J{{"kind", "removed"}, {"name", n}});
  for (const NetChange& n : c.nets_changed)
    nets.push_back(J{{"kind", "changed"}, {"name", n.name}, {"added", pins(n.added)}, {"removed", pins(n.removed)}});
  doc["nets"] = std::move(nets);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string build_review_page(const DiffOutcome& outcome, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> blobs;
  const std::string json = review_json(outcome, &blobs);
  return build_project_page(*outcome.new_side.drawn, name, "__DIFF__", json, std::move(blobs));
}

}  // namespace quor
