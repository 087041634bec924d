#include "page/page.h"

#include "page/assets.h"
#include "page/sheet_json.h"

namespace quor {
namespace {

constexpr std::string_view kScriptElement = "<script src=\"viewer.js\"></script>";

// Makes a JSON text safe to stand inside an inline script element without
// changing the value the script engine reads. "</" would let "</script>" end
// the element early, and "<!--" would switch the HTML tokenizer into its
// escaped script states, in which a later "<script" keeps the real closing
// tag from ending the element. Both only ever occur inside string literals,
// where "\/" reads as "/" and "\!" as "!".
std::string script_safe(const std::string& json) {
  std::string out;
  out.reserve(json.size() + json.size() / 64);
  for (std::size_t i = 0; i < json.size(); ++i) {
    out += json[i];
    if (json[i] != '<' || i + 1 >= json.size()) continue;
    if (json[i + 1] == '/') {
      out += '\\';
    } else if (json.compare(i + 1, 3, "!--") == 0) {
      out += '\\';
    }
  }
  return out;
}

// The page template with every external viewer script element replaced by
// `before`, the data script `data` (a JavaScript statement) and the viewer
// script.
std::string fill_template(std::string_view page_template, std::string_view data, std::string_view viewer_js,
                          std::string_view before = {}) {
  std::string replacement(before);
  replacement += "<script>";
  replacement += data;
  replacement += "</script>\n<script>";
  replacement += viewer_js;
  replacement += "</script>";

  std::string page;
  page.reserve(page_template.size() + replacement.size());
  std::size_t from = 0;
  for (std::size_t at; (at = page_template.find(kScriptElement, from)) != std::string_view::npos;
       from = at + kScriptElement.size()) {
    page.append(page_template, from, at - from);
    page += replacement;
  }
  page.append(page_template, from);
  return page;
}

}  // namespace

std::string build_page(const ComposedSheet& sheet, std::string_view name, std::string_view page_template,
                       std::string_view viewer_js) {
  const std::string data = "window.__SCH__=" + script_safe(sheet_json(sheet, name, SheetForm::kScript)) + ";";
  return fill_template(page_template, data, viewer_js);
}

namespace {

std::string project_page(const ComposedProject& project, std::string_view name, std::string_view page_template,
                         std::string_view viewer_js, std::string_view global, const std::string& json,
                         std::vector<std::pair<std::string, std::string>> blobs) {
  std::string data = "window.__SCH__=" + script_safe(design_json(project, name, &blobs)) + ";";
  if (!global.empty()) data += "window." + std::string(global) + "=" + script_safe(json) + ";";
  // The drawings stand in elements of their own, ahead of the scripts: the
  // script engine never parses them, and base64 needs no escaping there.
  std::size_t size = 0;
  for (const auto& b : blobs) size += b.second.size() + 80;
  std::string elements;
  elements.reserve(size);
  for (auto& [id, text] : blobs) {
    elements += "<script type=\"application/octet-stream\" id=\"" + id + "\">";
    elements += text;
    elements += "</script>\n";
    std::string().swap(text);
  }
  return fill_template(page_template, data, viewer_js, elements);
}

}  // namespace

std::string build_project_page(const ComposedProject& project, std::string_view name, std::string_view page_template,
                               std::string_view viewer_js) {
  return project_page(project, name, page_template, viewer_js, {}, {}, {});
}

std::string build_project_page(const ComposedProject& project, std::string_view name, std::string_view global,
                               const std::string& json, std::vector<std::pair<std::string, std::string>> blobs) {
  return project_page(project, name, assets::index_html(), assets::viewer_js(), global, json, std::move(blobs));
}

std::string build_project_page(const ComposedProject& project, std::string_view name) {
  return build_project_page(project, name, assets::index_html(), assets::viewer_js());
}

std::string build_page(const ComposedSheet& sheet, std::string_view name) {
  return build_page(sheet, name, assets::index_html(), assets::viewer_js());
}

}  // namespace quor
