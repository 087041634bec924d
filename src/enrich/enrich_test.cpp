#include "enrich/enrich.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(IsLcscNumber, Cases) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"C2040", true}, {"C0", true},    {"C1234567890123", true}, {"c2040", false},
      {"C", false},    {"C12a", false}, {" C1", false},           {"C1 ", false},
      {"", false},     {"CC1", false},  {"C-1", false},           {"C\xD9\xA1", false},  // Arabic-Indic one
  };
  for (const auto& c : cases) EXPECT_EQ(is_lcsc_number(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quor
