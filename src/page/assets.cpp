#include "page/assets.h"

#include <cstddef>

extern const char kIndexHtml[];
extern const std::size_t kIndexHtml_size;
extern const char kViewerJs[];
extern const std::size_t kViewerJs_size;
extern const char kFaviconSvg[];
extern const std::size_t kFaviconSvg_size;

namespace quor::assets {

std::string_view index_html() { return {kIndexHtml, kIndexHtml_size}; }
std::string_view viewer_js() { return {kViewerJs, kViewerJs_size}; }
std::string_view favicon_svg() { return {kFaviconSvg, kFaviconSvg_size}; }

}  // namespace quor::assets
