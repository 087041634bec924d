#include "diff/revision_diff.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <iterator>
#include <tuple>
#include <type_traits>

namespace quor {
namespace {

// The path of an instance below the root: "" for the root, "/s1/s2" below it.
std::string below_root(std::string_view path) {
  const auto slash = path.find('/', 1);
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", std::abs(v) < 5e-7 ? 0.0 : v);
  return buf;
}

bool same_place(double a, double b) { return std::abs(a - b) < 5e-5; }

std::string field_text(const Component& c, const std::string& name, bool& found) {
  for (const Field& f : c.fields) {
    if (f.name == name) {
      found = true;
      return f.value;
    }
  }
  found = false;
  return {};
}

PartChange compare_parts(const Component& o, const Component& n, const std::string& sheet) {
  PartChange change;
  change.ref = n.reference;
  change.sheet = sheet;
  change.uuid = n.uuid;
  change.old_bbox = o.bbox;
  change.new_bbox = n.bbox;
  std::set<std::string> seen;
  const auto add = [&](const std::string& name, const std::string& a, const std::string& b) {
    if (a != b) change.fields.push_back({name, a, b});
  };
  for (const Field& f : n.fields) {
    if (!seen.insert(f.name).second) continue;
    bool found = false;
    add(f.name, field_text(o, f.name, found), f.value);
  }
  for (const Field& f : o.fields) {
    if (!seen.insert(f.name).second) continue;
    bool found = false;
    add(f.name, f.value, field_text(n, f.name, found));
  }
  add("lib_id", o.lib_id, n.lib_id);
  if (!same_place(o.angle, n.angle)) add("rotation", number(o.angle), number(n.angle));
  add("mirror", o.mirror ? std::string(1, o.mirror) : "", n.mirror ? std::string(1, n.mirror) : "");
  add("dnp", yes_no(o.dnp), yes_no(n.dnp));
  add("in_bom", yes_no(o.in_bom), yes_no(n.in_bom));
  add("on_board", yes_no(o.on_board), yes_no(n.on_board));
  add("exclude_from_sim", yes_no(o.exclude_from_sim), yes_no(n.exclude_from_sim));
  change.moved = !same_place(o.x, n.x) || !same_place(o.y, n.y);
  return change;
}

PartEntry entry_of(const Component& c, const std::string& sheet) {
  return {c.reference, sheet, c.value, c.footprint, c.uuid, c.bbox};
}

// Pairs the parts of one instance: by uuid where both sides have it once,
// then by reference and unit among the rest.
struct Pairing {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<std::size_t> only_old, only_new;
};

Pairing pair_parts(const std::vector<Component>& olds, const std::vector<Component>& news) {
  Pairing p;
  std::vector<bool> old_used(olds.size()), new_used(news.size());
  const auto match = [&](auto key_of) {
    std::map<decltype(key_of(olds[0])), std::vector<std::size_t>> by_key;
    for (std::size_t i = 0; i < olds.size(); ++i)
      if (!old_used[i]) by_key[key_of(olds[i])].push_back(i);
    std::map<decltype(key_of(olds[0])), std::size_t> new_count;
    for (std::size_t j = 0; j < news.size(); ++j)
      if (!new_used[j]) ++new_count[key_of(news[j])];
    for (std::size_t j = 0; j < news.size(); ++j) {
      if (new_used[j]) continue;
      const auto key = key_of(news[j]);
      const auto it = by_key.find(key);
      if (it == by_key.end() || it->second.size() != 1 || new_count[key] != 1) continue;
      p.pairs.push_back({it->second.front(), j});
      old_used[it->second.front()] = new_used[j] = true;
    }
  };
  if (!olds.empty() && !news.empty()) {
    match([](const Component& c) { return c.uuid.empty() ? std::string("\x01") : c.uuid; });
    match([](const Component& c) { return std::to_string(c.unit) + ":" + c.reference; });
  }
  for (std::size_t i = 0; i < olds.size(); ++i)
    if (!old_used[i]) p.only_old.push_back(i);
  for (std::size_t j = 0; j < news.size(); ++j)
    if (!new_used[j]) p.only_new.push_back(j);
  return p;
}

template <class T>
void sort_by_sheet_and_ref(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    if (a.sheet != b.sheet) return a.sheet < b.sheet;
    return natural_less(a.ref, b.ref);
  });
}

// One entry per (sheet, reference): the units of a part with several count once.
template <class T>
void unique_parts(std::vector<T>& v) {
  std::vector<T> out;
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (T& item : v) {
    const auto [it, fresh] = at.try_emplace({item.sheet, item.ref}, out.size());
    if (fresh) {
      out.push_back(std::move(item));
      continue;
    }
    if constexpr (std::is_same_v<T, PartChange>) {
      PartChange& kept = out[it->second];
      kept.moved = kept.moved || item.moved;
      for (FieldChange& f : item.fields) {
        if (std::none_of(kept.fields.begin(), kept.fields.end(), [&](const FieldChange& k) { return k.name == f.name; }))
          kept.fields.push_back(std::move(f));
      }
    }
  }
  v = std::move(out);
}

bool pin_less(const PinRef& a, const PinRef& b) {
  if (a.first != b.first) return natural_less(a.first, b.first);
  return natural_less(a.second, b.second);
}

std::set<PinRef> members(const Net& net) {
  std::set<PinRef> out;
  for (const NetNode& n : net.nodes) out.insert({n.ref, n.pin});
  return out;
}

}  // namespace

bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  return a < b;  // equal up to leading zeros: a total order all the same
}

Revision make_revision(const Hierarchy& hierarchy, std::vector<Net> nets) {
  Revision r;
  r.nets = std::move(nets);
  for (const SheetInstance& inst : hierarchy.instances) {
    RevisionSheet sheet{inst.path, inst.name, {}};
    const auto file = hierarchy.files.find(inst.file);
    if (!inst.placeholder && file != hierarchy.files.end()) {
      // Power symbols and flags ("#PWR01", "#FLG02") are no parts.
      for (Component& c : parse_schematic(file->second, inst.path).components)
        if (!c.reference.starts_with('#')) sheet.parts.push_back(std::move(c));
    }
    r.sheets.push_back(std::move(sheet));
  }
  return r;
}

Changes compare_revisions(const Revision& old_revision, const Revision& new_revision) {
  Changes out;
  std::map<std::string, std::size_t> old_at;
  for (std::size_t i = 0; i < old_revision.sheets.size(); ++i) old_at[below_root(old_revision.sheets[i].path)] = i;
  std::set<std::string> paired_old;
  // Reference -> the instances it stands on, per side, to place net members.
  std::map<std::string, std::set<std::size_t>> new_refs, old_refs;
  for (std::size_t s = 0; s < new_revision.sheets.size(); ++s) {
    const RevisionSheet& ns = new_revision.sheets[s];
    for (const Component& c : ns.parts) new_refs[c.reference].insert(s);
    SheetSummary summary;
    summary.path = ns.path;
    summary.name = ns.name;
    const auto it = old_at.find(below_root(ns.path));
    if (it == old_at.end()) {
      summary.state = SheetSummary::State::kAdded;
      out.sheets_added.push_back(ns.path);
      for (const Component& c : ns.parts) out.added.push_back(entry_of(c, ns.path));
      out.sheets.push_back(std::move(summary));
      continue;
    }
    paired_old.insert(it->first);
    const RevisionSheet& os = old_revision.sheets[it->second];
    const Pairing p = pair_parts(os.parts, ns.parts);
    for (const auto& [i, j] : p.pairs) {
      PartChange change = compare_parts(os.parts[i], ns.parts[j], ns.path);
      if (!change.fields.empty() || change.moved) out.changed.push_back(std::move(change));
    }
    for (const std::size_t i : p.only_old) out.removed.push_back(entry_of(os.parts[i], ns.path));
    for (const std::size_t j : p.only_new) out.added.push_back(entry_of(ns.parts[j], ns.path));
    out.sheets.push_back(std::move(summary));
  }
  for (const RevisionSheet& os : old_revision.sheets) {
    if (paired_old.contains(below_root(os.path))) continue;
    out.sheets_removed.push_back(os.path);
    for (const Component& c : os.parts) out.removed.push_back(entry_of(c, os.path));
    SheetSummary summary;
    summary.path = os.path;
    summary.name = os.name;
    summary.state = SheetSummary::State::kRemoved;
    out.sheets.push_back(std::move(summary));
  }
  for (std::size_t s = 0; s < old_revision.sheets.size(); ++s)
    for (const Component& c : old_revision.sheets[s].parts) old_refs[c.reference].insert(s);

  unique_parts(out.added);
  unique_parts(out.removed);
  unique_parts(out.changed);
  sort_by_sheet_and_ref(out.added);
  sort_by_sheet_and_ref(out.removed);
  sort_by_sheet_and_ref(out.changed);

  // Nets by name.
  std::map<std::string, const Net*> old_nets, new_nets;
  for (const Net& n : old_revision.nets) old_nets.emplace(n.name, &n);
  for (const Net& n : new_revision.nets) new_nets.emplace(n.name, &n);
  for (const auto& [name, net] : new_nets) {
    const auto it = old_nets.find(name);
    if (it == old_nets.end()) {
      out.nets_added.push_back(name);
      continue;
    }
    const auto a = members(*it->second), b = members(*net);
    if (a == b) continue;
    NetChange change{name, {}, {}};
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(change.added));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(change.removed));
    std::sort(change.added.begin(), change.added.end(), pin_less);
    std::sort(change.removed.begin(), change.removed.end(), pin_less);
    out.nets_changed.push_back(std::move(change));
  }
  for (const auto& [name, net] : old_nets) {
    if (new_nets.contains(name)) continue;
    out.nets_removed.push_back(name);
  }
  const auto by_name = [](const std::string& a, const std::string& b) { return natural_less(a, b); };
  std::sort(out.nets_added.begin(), out.nets_added.end(), by_name);
  std::sort(out.nets_removed.begin(), out.nets_removed.end(), by_name);
  std::sort(out.nets_changed.begin(), out.nets_changed.end(),
            [&](const NetChange& a, const NetChange& b) { return by_name(a.name, b.name); });

  // Counts per instance; an old instance's nets are counted on the new one
  // it pairs with.
  std::map<std::string, std::size_t> summary_at;
  for (std::size_t i = 0; i < out.sheets.size(); ++i) summary_at[out.sheets[i].path] = i;
  const auto summary = [&](const std::string& path) -> SheetSummary& { return out.sheets[summary_at.at(path)]; };
  for (const PartEntry& e : out.added) ++summary(e.sheet).parts_added;
  for (const PartEntry& e : out.removed) ++summary(e.sheet).parts_removed;
  for (const PartChange& c : out.changed) ++summary(c.sheet).parts_changed;
  std::map<std::string, std::string> new_path_of_old;
  for (const auto& s : new_revision.sheets) {
    if (const auto it = old_at.find(below_root(s.path)); it != old_at.end())
      new_path_of_old[old_revision.sheets[it->second].path] = s.path;
  }
  // How many changed nets reach each instance.
  const auto count_nets = [&](const std::vector<std::string>& names, const std::map<std::string, const Net*>& nets,
                              const std::map<std::string, std::set<std::size_t>>& refs, const Revision& rev,
                              bool old_side) {
    for (const auto& name : names) {
      std::set<std::string> paths;
      for (const NetNode& node : nets.at(name)->nodes) {
        const auto it = refs.find(node.ref);
        if (it == refs.end()) continue;
        for (std::size_t s : it->second) {
          std::string path = rev.sheets[s].path;
          if (old_side) {
            const auto paired = new_path_of_old.find(path);
            if (paired != new_path_of_old.end()) path = paired->second;
          }
          paths.insert(path);
        }
      }
      for (const auto& p : paths) ++summary(p).nets;
    }
  };
  count_nets(out.nets_added, new_nets, new_refs, new_revision, false);
  count_nets(out.nets_removed, old_nets, old_refs, old_revision, true);
  for (const NetChange& c : out.nets_changed) {
    std::set<std::string> paths;
    for (const auto* list : {&c.added, &c.removed}) {
      const bool old_side = list == &c.removed;
      for (const PinRef& m : *list) {
        const auto& refs = old_side ? old_refs : new_refs;
        const auto it = refs.find(m.first);
        if (it == refs.end()) continue;
        for (std::size_t s : it->second) {
          std::string path = (old_side ? old_revision : new_revision).sheets[s].path;
          if (old_side) {
            const auto paired = new_path_of_old.find(path);
            if (paired != new_path_of_old.end()) path = paired->second;
          }
          paths.insert(path);
        }
      }
    }
    for (const auto& p : paths) ++summary(p).nets;
  }

  for (SheetSummary& s : out.sheets) {
    if (s.state != SheetSummary::State::kSame) continue;
    if (s.parts_added || s.parts_removed || s.parts_changed || s.nets) {
      s.state = SheetSummary::State::kChanged;
      out.sheets_changed.push_back(s.path);
    }
  }
  std::sort(out.sheets_added.begin(), out.sheets_added.end());
  std::sort(out.sheets_removed.begin(), out.sheets_removed.end());
  std::sort(out.sheets_changed.begin(), out.sheets_changed.end());
  return out;
}

std::string changes_json(const Changes& changes) {
  using J = nlohmann::ordered_json;
  const auto parts = [](const std::vector<PartEntry>& list) {
    J a = J::array();
    for (const PartEntry& e : list)
      a.push_back(J{{"ref", e.ref}, {"sheet", e.sheet}, {"value", e.value}, {"footprint", e.footprint}});
    return a;
  };
  J changed = J::array();
  for (const PartChange& c : changes.changed) {
    J fields = J::object();
    for (const FieldChange& f : c.fields) fields[f.name] = J::array({f.old_text, f.new_text});
    changed.push_back(J{{"ref", c.ref}, {"sheet", c.sheet}, {"fields", fields}, {"moved", c.moved}});
  }
  const auto pins = [](const std::vector<PinRef>& list) {
    J a = J::array();
    for (const auto& [ref, pin] : list) a.push_back(J::array({ref, pin}));
    return a;
  };
  J nets_changed = J::array();
  for (const NetChange& c : changes.nets_changed)
    nets_changed.push_back(J{{"name", c.name}, {"added", pins(c.added)}, {"removed", pins(c.removed)}});
  J doc = J::object();
  doc["components"] = J{{"added", parts(changes.added)}, {"removed", parts(changes.removed)}, {"changed", changed}};
  doc["nets"] = J{{"added", changes.nets_added}, {"removed", changes.nets_removed}, {"changed", nets_changed}};
  doc["sheets"] =
      J{{"added", changes.sheets_added}, {"removed", changes.sheets_removed}, {"changed", changes.sheets_changed}};
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

// Text for a Markdown table cell: pipes, backslashes and markup characters
// escaped, line breaks as spaces, and an empty text shown as a dash.
std::string cell(std::string_view text) {
  if (text.empty()) return "\u2013";
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '|' || c == '\\' || c == '`' || c == '*' || c == '_' || c == '<' || c == '>' || c == '[' ||
               c == ']') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string pin_list(const std::vector<PinRef>& pins) {
  std::string out;
  for (const auto& [ref, pin] : pins) {
    if (!out.empty()) out += ", ";
    out += ref + "." + pin;
  }
  return cell(out);
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A table, folded in <details> beyond a few rows.
void table(std::string& out, std::string_view summary, std::string_view head, const std::vector<std::string>& rows) {
  if (rows.empty()) return;
  constexpr std::size_t kOpen = 10;
  const bool fold = rows.size() > kOpen;
  if (fold) out += "<details><summary>" + std::string(summary) + "</summary>\n\n";
  else out += "**" + std::string(summary) + "**\n\n";
  out += head;
  for (const auto& r : rows) out += r + "\n";
  out += fold ? "\n</details>\n\n" : "\n";
}

}  // namespace

std::string changes_markdown(const Changes& c, std::string_view title) {
  std::string out = "### Schematic changes: " + cell(title) + "\n\n";
  if (c.empty()) return out + "No changes.\n";
  out += "| | Added | Removed | Changed |\n|---|---:|---:|---:|\n";
  out += "| Parts | " + std::to_string(c.added.size()) + " | " + std::to_string(c.removed.size()) + " | " +
         std::to_string(c.changed.size()) + " |\n";
  out += "| Nets | " + std::to_string(c.nets_added.size()) + " | " + std::to_string(c.nets_removed.size()) + " | " +
         std::to_string(c.nets_changed.size()) + " |\n";
  out += "| Sheets | " + std::to_string(c.sheets_added.size()) + " | " + std::to_string(c.sheets_removed.size()) +
         " | " + std::to_string(c.sheets_changed.size()) + " |\n\n";

  std::map<std::string, std::string> sheet_names;
  for (const SheetSummary& s : c.sheets) sheet_names[s.path] = s.name.empty() ? "root" : s.name;
  const auto sheet_cell = [&](const std::string& path) {
    const auto it = sheet_names.find(path);
    return cell(it == sheet_names.end() ? path : it->second);
  };
  std::vector<std::string> rows;
  for (const PartEntry& e : c.added)
    rows.push_back("| " + sheet_cell(e.sheet) + " | " + cell(e.ref) + " | added | " + cell(e.value) + ", " +
                   cell(e.footprint) + " |");
  for (const PartEntry& e : c.removed)
    rows.push_back("| " + sheet_cell(e.sheet) + " | " + cell(e.ref) + " | removed | " + cell(e.value) + ", " +
                   cell(e.footprint) + " |");
  for (const PartChange& p : c.changed) {
    std::string what;
    for (const FieldChange& f : p.fields) {
      if (!what.empty()) what += "; ";
      what += cell(f.name) + ": " + cell(f.old_text) + " \u2192 " + cell(f.new_text);
    }
    if (p.moved) what += what.empty() ? "moved" : "; moved";
    rows.push_back("| " + sheet_cell(p.sheet) + " | " + cell(p.ref) + " | changed | " + what + " |");
  }
  table(out, plural(rows.size(), "part change", "part changes"), "| Sheet | Part | | Details |\n|---|---|---|---|\n",
        rows);

  rows.clear();
  for (const auto& n : c.nets_added) rows.push_back("| " + cell(n) + " | added | |");
  for (const auto& n : c.nets_removed) rows.push_back("| " + cell(n) + " | removed | |");
  for (const NetChange& n : c.nets_changed) {
    std::string what;
    if (!n.added.empty()) what += "joined: " + pin_list(n.added);
    if (!n.removed.empty()) what += std::string(what.empty() ? "" : "; ") + "left: " + pin_list(n.removed);
    rows.push_back("| " + cell(n.name) + " | changed | " + what + " |");
  }
  table(out, plural(rows.size(), "net change", "net changes"), "| Net | | Members |\n|---|---|---|\n", rows);

  rows.clear();
  for (const SheetSummary& s : c.sheets) {
    if (s.state == SheetSummary::State::kSame) continue;
    const char* state = s.state == SheetSummary::State::kAdded     ? "added"
                        : s.state == SheetSummary::State::kRemoved ? "removed"
                                                                   : "changed";
    rows.push_back("| " + cell(s.name.empty() ? "root" : s.name) + " | " + cell(s.path) + " | " + state + " | " +
                   std::to_string(s.parts_added) + " / " + std::to_string(s.parts_removed) + " / " +
                   std::to_string(s.parts_changed) + " | " + std::to_string(s.nets) + " |");
  }
  table(out, plural(rows.size(), "sheet", "sheets"),
        "| Sheet | Path | | Parts added / removed / changed | Nets |\n|---|---|---|---|---:|\n", rows);
  return out;
}

}  // namespace quor
