#include "page/parts_json.h"

#include <string_view>

#include "sch_parse/part_fields.h"
#include "util/json_writer.h"

namespace quor {
namespace {

// Whether the meta document already carries this property of c: KiCad's
// fixed fields and the field the LCSC number was read from.
bool carried(const Component& c, const Field& f) {
  for (const std::string_view fixed : {"Reference", "Value", "Footprint", "Description", "Datasheet"}) {
    if (f.name == fixed) return true;
  }
  return f.value == c.lcsc && is_lcsc_field(f.name);
}

// The object of one component, "{}" when it has nothing to carry.
void append_part(std::string& out, const Component& c) {
  bool first = true;
  const auto key = [&](std::string_view name) {
    out += first ? '{' : ',';
    first = false;
    append_json_string(out, name);
    out += ':';
  };
  const auto text = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    key(name);
    append_json_string(out, value);
  };
  text("lib", c.lib_id);
  if (c.unit > 0) {
    key("unit");
    out += std::to_string(c.unit);
  }
  const auto flag = [&](std::string_view name, bool set, char shown) {
    if (!set) return;
    key(name);
    out += shown;
  };
  flag("dnp", c.dnp, '1');
  flag("bom", !c.in_bom, '0');
  flag("board", !c.on_board, '0');
  text("mpn", manufacturer_part_number(c.fields));
  text("mfr", manufacturer_name(c.fields));
  bool any = false;
  for (const Field& f : c.fields) {
    if (carried(c, f)) continue;
    if (!any) key("f");
    out += any ? ',' : '[';
    any = true;
    out += '[';
    append_json_string(out, f.name);
    out += ',';
    append_json_string(out, f.value);
    out += f.hidden ? ",1]" : ",0]";
  }
  if (any) out += ']';
  out += first ? "{}" : "}";
}

}  // namespace

std::string parts_json(const std::vector<Component>& components) {
  std::string out = "[";
  bool anything = false;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) out += ',';
    const std::size_t before = out.size();
    append_part(out, components[i]);
    anything |= out.size() != before + 2;
  }
  out += ']';
  return anything ? out : std::string();
}

}  // namespace quor
