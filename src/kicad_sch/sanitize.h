// Keeps the export service's drawing to drawing: the drawing is placed into
// the viewer page as markup (inline in the page, or through innerHTML), so
// anything in it that a browser would run, or that would take the HTML
// parser out of SVG, is removed before composing. Pure function,
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// `drawing` (the markup inside the outer <svg> element) with
// - every element that is not a drawing element of SVG (script,
//   foreignObject, and any HTML or unknown element such as iframe, p or img)
//   removed together with its content,
// - every attribute whose name starts with "on" (any case) removed,
// - every href or xlink:href attribute removed unless its value starts with
//   "#" or "data:image/",
// - comments, processing instructions and declarations removed (the HTML
//   parser ends them at other places than XML does), CDATA sections turned
//   into escaped text, and a "<" that starts no tag escaped.
// Everything else is copied byte for byte, so a drawing without such parts
// comes back unchanged:
//   <path d="M 1 1"/><script>x()</script>   ->  <path d="M 1 1"/>
//   <g onload="x()" class="a"><use href="#p"/></g>  ->  <g class="a"><use href="#p"/></g>
std::string sanitize_drawing(std::string_view drawing);

}  // namespace quor
