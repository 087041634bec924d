// The transport of the export client: one HTTP POST to the export service
// through libcurl, with its limits (the decoded answer's bound, the start of
// an error answer kept as the service's reason), redirects, deadline,
// trusted roots and the hints of a failed connection. What is posted where,
// and what the answer means, is the protocol's (export_client.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kicad_sch/export_client.h"
#include "util/error.h"

namespace quor {

// Starts the messages of every error of the exchange.
inline constexpr std::string_view kExportPrefix = "quor-sheet-export: ";

// One POST to the service and what it needs: the endpoint's path, the body
// and its header lines, the bound of the decoded answer and how to name it
// when it is over.
struct ServicePost {
  std::string_view path;
  std::string_view body;
  std::vector<std::string> headers;
  std::size_t max_answer = 0;
  std::string too_big;  // "the drawing is larger than the limit of 10 MiB"
};

// The decoded body of a successful answer and the URL that gave it.
struct ServiceAnswer {
  std::string body;
  std::string url;
};

// Sends `post` to the service at `options.base` (the built-in default when
// absent; trailing "/" removed): redirects, deadline, trusted roots and error
// messages as export_sheet_svg describes. Returns the final answer's body,
// decoded, when its status is below 400.
Result<ServiceAnswer> post_to_service(const ServicePost& post, const ExportOptions& options);

// True when bodies to the service at `options.base` travel uncompressed:
// the base names this machine (127.0.0.0/8, ::1 or localhost) and
// `options.compress_on_loopback` is off.
bool plain_exchange(const ExportOptions& options);

// `url` without user name, password and login options, for messages. A URL
// that does not parse loses everything between the scheme and the last "@"
// of its authority instead.
std::string display_url(const std::string& url);

// `base` without its trailing "/" characters.
std::string trim_trailing_slashes(std::string base);

}  // namespace quor
