#include "sch_parse/part_fields.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(PartFields, NamesThatMatch) {
  struct Case {
    const char* name;
    int part_number;  // rank, -1 for none
    int manufacturer;
  };
  const Case cases[] = {
      {"MPN", 0, -1},
      {"mpn", 0, -1},
      {"Manufacturer_Part_Number", 1, -1},
      {"Manufacturer Part Number", 1, -1},
      {"MANUFACTURER-PART-NUMBER", 1, -1},
      {"Mfr. Part #", 7, -1},
      {"MFR PN", 8, -1},
      {"Mfr#", 9, -1},
      {"Mfg Part No.", 11, -1},
      {"Manufacturer", -1, 0},
      {"MANUFACTURER", -1, 0},
      {"Mfr.", -1, 2},
      {"Manufacturer_Name", -1, 1},
      // Look-alikes that name something else.
      {"MPN_ALT", -1, -1},
      {"Part Number", -1, -1},
      {"Manufacturer1 Part Number", -1, -1},
      {"Part Description", -1, -1},
      {"LCSC", -1, -1},
      {"", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_number_rank(c.name), c.part_number) << c.name;
    EXPECT_EQ(manufacturer_rank(c.name), c.manufacturer) << c.name;
  }
}

TEST(PartFields, MostPreferredFieldWithAValue) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string part_number, manufacturer;
  };
  const std::vector<Case> cases = {
      {"none", {{"Value", "10k"}, {"Footprint", "R_0603"}}, "", ""},
      {"one of each", {{"Value", "10k"}, {"MPN", "RC0603FR-0710KL"}, {"Manufacturer", "Yageo"}},
       "RC0603FR-0710KL", "Yageo"},
      {"preferred name wins over file order",
       {{"Mfr. Part #", "second"}, {"MPN", "first"}, {"Mfg", "maker2"}, {"Manufacturer", "maker1"}},
       "first", "maker1"},
      {"blank values are skipped", {{"MPN", " "}, {"Mfr PN", "real"}, {"Manufacturer", "~"}, {"Mfr", "Yageo"}},
       "real", "Yageo"},
      {"first of two equal names", {{"MPN", "a"}, {"mpn", "b"}}, "a", ""},
      {"hidden fields count", {{"MPN", "X1", true}}, "X1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manufacturer_part_number(c.fields), c.part_number) << c.name;
    EXPECT_EQ(manufacturer_name(c.fields), c.manufacturer) << c.name;
  }
}

}  // namespace
}  // namespace quor
