// The viewer's page, script and icon (assets/), built into the program at
// build time so nothing is read from disk at run time.
#pragma once

#include <string_view>

namespace quor::assets {

std::string_view index_html();
std::string_view viewer_js();
std::string_view favicon_svg();

}  // namespace quor::assets
