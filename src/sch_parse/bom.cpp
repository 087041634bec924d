#include "sch_parse/bom.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "sch_parse/part_fields.h"
#include "sexpr/sexpr.h"

namespace quor {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

// The letters of a reference ahead of its number: "R" for "R12", "#PWR" for "#PWR03".
std::string_view reference_prefix(std::string_view ref) {
  while (!ref.empty() && (is_digit(ref.back()) || ref.back() == '?')) ref.remove_suffix(1);
  return ref;
}

bool same_group(const Component& a, const Component& b, const std::vector<std::string>& group_by) {
  if (group_by.empty()) return false;
  for (const std::string& name : group_by) {
    if (same_name(name, "Reference")) {
      if (reference_prefix(a.reference) != reference_prefix(b.reference)) return false;
    } else if (bom_field(a, name) != bom_field(b, name)) {
      return false;
    }
  }
  return true;
}

// `text` with every ${NAME} that names a field of `part` (ignoring ASCII
// case) replaced by that field's text, as KiCad shows it; other variables
// stay as written.
std::string resolved(const Component& part, std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find("${", pos);
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const auto field = std::find_if(part.fields.begin(), part.fields.end(),
                                    [&](const Field& f) { return same_name(f.name, name); });
    out.append(text.substr(pos, open - pos));
    if (field == part.fields.end()) {
      out.append(text.substr(open, close + 1 - open));
    } else {
      out += bom_field(part, field->name);
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// Adds `text` to the distinct texts of a line's parts, kept in reference order.
void add_distinct(std::vector<std::string>& texts, std::string text) {
  if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

bool is_own_column(std::string_view name) {
  return name == "Reference" || name == "Value" || name == "Footprint";
}

// One line per group of `parts`; each reference counts once.
std::vector<BomLine> group_lines(const std::vector<const Component*>& parts,
                                 const std::vector<std::string>& group_by) {
  // The first placement of each reference stands for the part; the others
  // are its further units or the same part seen from another instance.
  std::vector<const Component*> unique;
  std::map<std::string, std::size_t> seen;
  std::vector<bool> dnp;
  for (const Component* part : parts) {
    const auto [it, fresh] = seen.emplace(part->reference, unique.size());
    if (fresh) {
      unique.push_back(part);
      dnp.push_back(part->dnp);
    } else {
      dnp[it->second] = dnp[it->second] || part->dnp;
    }
  }

  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    auto group = std::find_if(groups.begin(), groups.end(), [&](const std::vector<std::size_t>& g) {
      return same_group(*unique[i], *unique[g.front()], group_by);
    });
    if (group == groups.end()) {
      groups.push_back({i});
    } else {
      group->push_back(i);
    }
  }

  std::vector<BomLine> lines;
  lines.reserve(groups.size());
  for (auto& group : groups) {
    std::sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
      return natural_compare(unique[a]->reference, unique[b]->reference) < 0;
    });
    BomLine line;
    const Component& first = *unique[group.front()];
    std::vector<std::string> values;
    std::vector<std::string> footprints;
    for (const std::size_t i : group) {
      add_distinct(values, resolved(*unique[i], unique[i]->value));
      add_distinct(footprints, resolved(*unique[i], unique[i]->footprint));
    }
    line.value = joined(values, ",");
    line.footprint = joined(footprints, ",");
    line.qty = group.size();
    line.lookup_mpn = manufacturer_part_number(first);
    if (line.lookup_mpn.empty()) line.lookup_mpn = resolved(first, first.value);
    // Field names in the order the parts name them, each with its distinct values.
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
    for (const std::size_t i : group) {
      line.refs.push_back(unique[i]->reference);
      line.dnp = line.dnp || dnp[i];
      if (line.lcsc.empty()) line.lcsc = unique[i]->lcsc;
      for (const Field& field : unique[i]->fields) {
        if (is_own_column(field.name) || field.value.find_first_not_of(" \t") == std::string::npos) continue;
        auto it =
            std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == field.name; });
        if (it == fields.end()) it = fields.insert(fields.end(), {field.name, {}});
        add_distinct(it->second, resolved(*unique[i], field.value));
      }
    }
    for (auto& [name, texts] : fields) line.fields.emplace_back(name, joined(texts, ", "));
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end(), [](const BomLine& a, const BomLine& b) {
    const std::size_t n = std::min(a.refs.size(), b.refs.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (const int c = natural_compare(a.refs[i], b.refs[i])) return c < 0;
    }
    return a.refs.size() < b.refs.size();
  });
  return lines;
}

// The parts of `text` on the instance `path`. A reference starting with '#'
// names a pseudo-part (power symbols and flags of any library, logos), which
// KiCad never lists.
void add_parts(std::string_view text, std::string_view path, std::vector<Component>& parts) {
  for (auto& part : parse_schematic(text, path).components) {
    if (!part.reference.starts_with('#')) parts.push_back(std::move(part));
  }
}

}  // namespace

int natural_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      // Compare the two numbers by value: skip leading zeros, then the
      // longer run of digits is the larger number, else the first differing digit.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      if (const int c = a.substr(i, ei - i).compare(b.substr(j, ej - j))) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const auto ca = static_cast<unsigned char>(upper(a[i]));
    const auto cb = static_cast<unsigned char>(upper(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string bom_field(const Component& part, std::string_view name) {
  if (same_name(name, "Reference")) return part.reference;
  if (same_name(name, "Value")) return part.value;
  if (same_name(name, "Footprint")) return part.footprint;
  for (const Field& field : part.fields) {
    if (field.name == name) return field.value;
  }
  for (const Field& field : part.fields) {
    if (same_name(field.name, name)) return field.value;
  }
  return {};
}

std::vector<Component> design_parts(const Hierarchy& design) {
  std::vector<Component> parts;
  for (const SheetInstance& instance : design.instances) {
    const auto file = design.files.find(instance.file);
    if (instance.placeholder || file == design.files.end()) continue;
    add_parts(file->second, instance.path, parts);
  }
  return parts;
}

std::vector<Component> sheet_parts(std::string_view text) {
  std::string path;
  if (const std::size_t head = text.find("(kicad_sch"); head != std::string_view::npos) {
    if (const auto uuids = child_blocks(text.substr(head), "uuid"); !uuids.empty())
      path = "/" + quoted_string(uuids.front(), 0).value_or("");
  }
  std::vector<Component> parts;
  add_parts(text, path, parts);
  return parts;
}

Bom group_bom(const std::vector<Component>& parts, const std::vector<std::string>& group_by) {
  std::vector<const Component*> listed;
  std::vector<const Component*> excluded;
  for (const Component& part : parts) (part.in_bom ? listed : excluded).push_back(&part);
  return Bom{group_lines(listed, group_by), group_lines(excluded, group_by)};
}

}  // namespace quor
