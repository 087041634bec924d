// The access checks shared by the live server and the export service: which
// Host headers name this machine, and which requests come from a page of
// another origin.
#include "util/access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {
namespace {

TEST(Access, HostAllowed) {
  struct Case {
    std::optional<std::string_view> host;
    bool allowed;
  };
  const std::vector<std::string> allow = {"Viewer.Example"};
  const Case cases[] = {
      {std::nullopt, true},
      {"127.0.0.1", true},
      {"127.0.0.1:8785", true},
      {"10.1.2.3:80", true},
      {"[::1]", true},
      {"[::1]:8785", true},
      {"localhost", true},
      {"LOCALHOST:8785", true},
      {"localhost.", true},
      {"app.localhost:9", true},
      {"viewer.example", true},
      {"VIEWER.EXAMPLE:8785", true},
      {"evil.example", false},
      {"evil.example:8785", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"evillocalhost", false},
      {".localhost", false},
      {"", false},
      {":8785", false},
      {"127.0.0.1:x", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[127.0.0.1]", false},
      {"::1", false},  // an IPv6 address needs its brackets
      {"1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_allowed(c.host, allow), c.allowed) << (c.host ? *c.host : "(none)");
  }
}

TEST(Access, CrossOrigin) {
  struct Case {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> site;
    bool cross;
  };
  const std::string_view host = "127.0.0.1:8785";
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},  // a host application
      {"http://127.0.0.1:8785", "same-origin", false},
      {"http://127.0.0.1:8785", std::nullopt, false},
      {std::nullopt, "none", false},  // typed into the address bar
      {std::nullopt, "same-site", true},
      {std::nullopt, "cross-site", true},
      {"http://127.0.0.1:9999", std::nullopt, true},
      {"http://evil.example", "cross-site", true},
      {"null", std::nullopt, true},
      {"https://127.0.0.1:8785", std::nullopt, true},
      {"http://127.0.0.1:8785", "cross-site", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cross_origin(c.origin, c.site, host), c.cross)
        << (c.origin ? *c.origin : "(none)") << " / " << (c.site ? *c.site : "(none)");
  }
}

}  // namespace
}  // namespace quor
