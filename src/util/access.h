// Who may use a local HTTP service (the live server, the export service):
// the checks that keep web pages of other sites (and DNS names pointed at the
// machine) from driving it. Pure functions of the request's headers;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// Whether a Host header value names this server: an IP literal (IPv6 in
// brackets), "localhost" or a name ending in ".localhost", or one of
// `allowed` (names compared without case), each optionally followed by
// ":port". A request without a Host header passes (browsers always send one).
//   "127.0.0.1:8785", "[::1]", "localhost", "viewer.localhost:80" -> true
//   "evil.example", "127.0.0.1.evil.example", "" -> false
bool host_allowed(std::optional<std::string_view> host, const std::vector<std::string>& allowed);

// Whether a request was sent by a page of another origin: its Origin header
// is present and is not "http://" + its Host, or its Sec-Fetch-Site header
// is present and is neither "same-origin" nor "none". Host applications send
// neither header and pass.
bool cross_origin(std::optional<std::string_view> origin, std::optional<std::string_view> sec_fetch_site,
                  std::optional<std::string_view> host);

// An IPv4 or IPv6 address literal (no brackets, no port).
bool is_ip_literal(std::string_view text);

}  // namespace quor
