#include "page/parts_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "page/sheet_json.h"

namespace quor {
namespace {

Component resistor() {
  Component c;
  c.reference = "R7";
  c.value = "10k";
  c.lcsc = "C25744";
  c.lib_id = "Device:R";
  c.unit = 1;
  c.fields = {{"Reference", "R7", false},        {"Value", "10k", false},
              {"Footprint", "R_0402", true},     {"Datasheet", "~", true},
              {"Description", "Resistor", true}, {"LCSC Part", "C25744", true},
              {"Mfr. Part #", "RC0402FR-0710KL", true}, {"Manufacturer", "Yageo", true},
              {"Tolerance", "1% </script>", false},     {"Sim.Enable", "0", true}};
  return c;
}

TEST(PartsJson, CarriesWhatTheMetaDocumentLacksInFileOrder) {
  Component dnp;
  dnp.reference = "C1";
  dnp.dnp = true;
  dnp.in_bom = false;
  dnp.on_board = false;
  // A field named like the LCSC number's but holding another text is not
  // the one the meta document carries.
  dnp.lcsc = "C1525";
  dnp.fields = {{"LCSC", "C1525", false}, {"JLCPCB", "C99", false}};
  const auto parts = nlohmann::json::parse(parts_json({resistor(), Component{}, dnp}));
  EXPECT_EQ(parts, nlohmann::json::parse(R"([
    {"lib":"Device:R","unit":1,"mpn":"RC0402FR-0710KL","mfr":"Yageo",
     "f":[["Mfr. Part #","RC0402FR-0710KL",1],["Manufacturer","Yageo",1],["Tolerance","1% </script>",0],
          ["Sim.Enable","0",1]]},
    {},
    {"dnp":1,"bom":0,"board":0,"f":[["JLCPCB","C99",0]]}])"));
}

TEST(PartsJson, NothingToCarryLeavesTheKeyOut) {
  Component plain;
  plain.reference = "R1";
  plain.fields = {{"Reference", "R1", false}, {"Value", "1k", false}};
  EXPECT_EQ(parts_json({}), "");
  EXPECT_EQ(parts_json({plain, plain}), "");

  ComposedSheet sheet;
  sheet.svg = "<svg/>";
  sheet.meta.components = {plain};
  EXPECT_FALSE(nlohmann::json::parse(sheet_json(sheet, "a")).contains("parts"));
  sheet.meta.components = {plain, resistor()};
  const auto data = nlohmann::json::parse(sheet_json(sheet, "a"));
  ASSERT_EQ(data["parts"].size(), 2u);
  EXPECT_EQ(data["parts"][1]["lib"], "Device:R");
  // The meta document is the one written without the parts.
  EXPECT_EQ(data["meta"].dump(), nlohmann::json::parse(meta_to_json(sheet.meta)).dump());
}

}  // namespace
}  // namespace quor
