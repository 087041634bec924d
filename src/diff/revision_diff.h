// What changed between two revisions of a sheet or a design, object by
// object: the placed parts of every sheet instance (matched by the symbol's
// uuid, else by reference and unit), the nets of KiCad's netlists of the two
// revisions (matched by name) and the sheet instances themselves. Sheet
// instances are matched by their path below the root, so a root whose own
// uuid changed still pairs with itself. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sch_parse/hierarchy.h"
#include "sch_parse/netlist.h"
#include "sch_parse/sch_parse.h"

namespace quor {

// One sheet instance of a revision with the parts placed on it.
struct RevisionSheet {
  std::string path;  // SheetInstance::path
  std::string name;  // the sheet box's name; empty for the root
  std::vector<Component> parts;  // as parse_schematic gives them for the instance, less "#" references
};

struct Revision {
  std::vector<RevisionSheet> sheets;  // hierarchy order, root first
  std::vector<Net> nets;              // KiCad's netlist of the revision
};

// The sheets of `hierarchy` (a placeholder instance has no parts) and `nets`.
Revision make_revision(const Hierarchy& hierarchy, std::vector<Net> nets);

// A part that is on one side only: its reference, sheet instance path and
// main texts, and where it stands (for the review page).
struct PartEntry {
  std::string ref, sheet, value, footprint;
  std::string uuid;
  BBox bbox;
};

// A part on both sides that differs: every differing field as (name, old,
// new) in the new revision's field order (fields only the old one has
// after), then the symbol's attributes that differ under the names lib_id,
// rotation, mirror, dnp, in_bom, on_board, exclude_from_sim ("yes"/"no" for
// the flags); `moved` when its position changed.
struct FieldChange {
  std::string name, old_text, new_text;
};
struct PartChange {
  std::string ref, sheet;  // as in the new revision
  std::vector<FieldChange> fields;
  bool moved = false;
  std::string uuid;
  BBox old_bbox, new_bbox;
};

using PinRef = std::pair<std::string, std::string>;  // (reference, pin)

struct NetChange {
  std::string name;
  std::vector<PinRef> added, removed;  // members that joined and left
};

// What changed on one sheet instance, for summaries: the counts of its part
// changes and of the changed nets that have a member placed on it.
struct SheetSummary {
  std::string path, name;
  enum class State { kSame, kAdded, kRemoved, kChanged } state = State::kSame;
  std::size_t parts_added = 0, parts_removed = 0, parts_changed = 0, nets = 0;
};

struct Changes {
  std::vector<PartEntry> added, removed;
  std::vector<PartChange> changed;
  std::vector<std::string> nets_added, nets_removed;
  std::vector<NetChange> nets_changed;
  std::vector<std::string> sheets_added, sheets_removed, sheets_changed;
  // Every instance of both revisions: those of the new one in its order,
  // then those only the old one has.
  std::vector<SheetSummary> sheets;

  bool empty() const {
    return added.empty() && removed.empty() && changed.empty() && nets_added.empty() && nets_removed.empty() &&
           nets_changed.empty() && sheets_added.empty() && sheets_removed.empty() && sheets_changed.empty();
  }
};

// Parts and sheets sorted by sheet path, then reference in natural order
// (R2 before R10); nets by name; members by reference (natural), then pin.
// A sheet instance counts as changed when a part on it changed, was added
// or removed, or a changed, added or removed net has a member placed on it.
Changes compare_revisions(const Revision& old_revision, const Revision& new_revision);

// a < b in natural order: runs of digits compare by their value.
bool natural_less(std::string_view a, std::string_view b);

// The change list as JSON:
// {"components":{"added":[{"ref","sheet","value","footprint"}],"removed":[...],
//   "changed":[{"ref","sheet","fields":{"Value":["10k","22k"]},"moved":false}]},
//  "nets":{"added":[NAME],"removed":[NAME],"changed":[{"name","added":[[REF,PIN]],"removed":[[REF,PIN]]}]},
//  "sheets":{"added":[PATH],"removed":[PATH],"changed":[PATH]}}
// pretty-printed with two spaces, ending in a newline.
std::string changes_json(const Changes& changes);

// A short Markdown summary for a pull-request comment: a heading naming
// `title`, the counts, then a table of the part changes, one of the net
// changes and one of the sheets; a table of more than a few rows is folded
// in a <details> element.
std::string changes_markdown(const Changes& changes, std::string_view title);

}  // namespace quor
