#include "util/access.h"

#include <arpa/inet.h>

#include <algorithm>

namespace quor {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool is_ip_literal(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool host_allowed(std::optional<std::string_view> header, const std::vector<std::string>& allowed) {
  if (!header) return true;
  std::string_view host = *header;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && all_digits(rest.substr(1)))) return false;
    const std::string_view literal = host.substr(1, close - 1);
    return literal.find(':') != std::string_view::npos && is_ip_literal(literal);
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (is_ip_literal(host) && host.find(':') == std::string_view::npos) return true;
  const std::string name = lower_ascii(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return !a.empty() && lower_ascii(a) == name; });
}

bool cross_origin(std::optional<std::string_view> origin, std::optional<std::string_view> sec_fetch_site,
                  std::optional<std::string_view> host) {
  if (sec_fetch_site && *sec_fetch_site != "same-origin" && *sec_fetch_site != "none") return true;
  if (!origin) return false;
  if (!host) return true;
  return lower_ascii(*origin) != "http://" + lower_ascii(*host);
}

}  // namespace quor
