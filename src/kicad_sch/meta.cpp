#include "kicad_sch/meta.h"

#include "util/json_writer.h"

namespace quor {
namespace {

// Writes the document's structure in either layout. In the pretty layout
// every member or element starts on a new line indented by two spaces per
// nesting level, and a closing bracket returns to its opener's indentation.
class MetaWriter {
 public:
  explicit MetaWriter(bool pretty) : pretty_(pretty) { out_.reserve(128); }

  std::string write(const SheetMeta& meta) {
    open('{');
    key("view_box");
    numbers(meta.view_box.data(), meta.view_box.size());
    key("components");
    if (meta.components.empty()) {
      out_.append("[]");
    } else {
      open('[');
      for (const Component& c : meta.components) {
        item();
        component(c);
      }
      close(']');
    }
    key("comp_count");
    out_.append(std::to_string(meta.comp_count));
    close('}');
    return std::move(out_);
  }

 private:
  void component(const Component& c) {
    open('{');
    text("reference", c.reference);
    text("value", c.value);
    text("footprint", c.footprint);
    text("lcsc", c.lcsc);
    text("description", c.description);
    text("datasheet", c.datasheet);
    key("x");
    append_json_number(out_, c.x);
    key("y");
    append_json_number(out_, c.y);
    key("bbox");
    const double box[4] = {c.bbox.min_x, c.bbox.min_y, c.bbox.max_x, c.bbox.max_y};
    numbers(box, 4);
    key("pin_count");
    out_.append(std::to_string(c.pin_count));
    close('}');
  }

  void numbers(const double* v, std::size_t n) {
    open('[');
    for (std::size_t i = 0; i < n; ++i) {
      item();
      append_json_number(out_, v[i]);
    }
    close(']');
  }

  void text(std::string_view name, const std::string& value) {
    key(name);
    append_json_string(out_, value);
  }

  void open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    newline();
    out_.push_back(bracket);
    first_ = false;
  }
  // Starts the next member or element of the innermost open container.
  void item() {
    if (!first_) out_.push_back(',');
    first_ = false;
    newline();
  }
  void key(std::string_view name) {
    item();
    append_json_string(out_, name);
    out_.append(pretty_ ? ": " : ":");
  }
  void newline() {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }

  bool pretty_;
  std::string out_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

}  // namespace

std::string meta_to_json(const SheetMeta& meta) { return MetaWriter(false).write(meta); }

std::string meta_to_json_pretty(const SheetMeta& meta) { return MetaWriter(true).write(meta); }

}  // namespace quor
