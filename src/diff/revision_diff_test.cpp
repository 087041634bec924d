#include "diff/revision_diff.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quor {
namespace {

// A placed symbol of a sheet text.
struct Part {
  std::string ref{}, uuid{}, value = "10k", footprint = "R_0603";
  double x = 10, y = 20, angle = 0;
  std::string extra{};  // items added to the block: "(dnp yes)", properties
  std::string lib = "Device:R";
};

std::string sheet_text(const std::vector<Part>& parts) {
  std::string s = "(kicad_sch (version 20250114) (generator \"eeschema\") (uuid \"root\")\n";
  for (const Part& p : parts) {
    s += "(symbol (lib_id \"" + p.lib + "\") (at " + std::to_string(p.x) + " " + std::to_string(p.y) + " " +
         std::to_string(p.angle) + ") (unit 1) " + p.extra + " (uuid \"" + p.uuid + "\")\n";
    s += "  (property \"Reference\" \"" + p.ref + "\" (at 0 0 0))\n";
    s += "  (property \"Value\" \"" + p.value + "\" (at 0 0 0))\n";
    s += "  (property \"Footprint\" \"" + p.footprint + "\" (at 0 0 0) (hide yes)))\n";
  }
  return s + ")\n";
}

Revision revision(const std::vector<std::pair<std::string, std::vector<Part>>>& sheets, std::vector<Net> nets = {}) {
  Hierarchy h;
  for (const auto& [path, parts] : sheets) {
    SheetInstance inst;
    inst.path = path;
    inst.file = path + ".kicad_sch";
    inst.name = path == "/root" ? "" : path.substr(path.rfind('/') + 1);
    h.files[inst.file] = sheet_text(parts);
    h.instances.push_back(inst);
  }
  return make_revision(h, std::move(nets));
}

Net net(std::string name, std::vector<std::pair<std::string, std::string>> pins) {
  Net n{std::move(name), "Default", {}};
  for (auto& [r, p] : pins) n.nodes.push_back({r, p, "", ""});
  return n;
}

nlohmann::json json_of(const Changes& c) { return nlohmann::json::parse(changes_json(c)); }

TEST(RevisionDiff, IdenticalRevisionsGiveEveryListEmpty) {
  const auto r = revision({{"/root", {{.ref = "R1", .uuid = "u1"}, {.ref = "C1", .uuid = "u2"}}}},
                          {net("/A", {{"R1", "1"}, {"C1", "2"}})});
  const Changes c = compare_revisions(r, r);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(json_of(c), nlohmann::json::parse(R"({"components":{"added":[],"removed":[],"changed":[]},
    "nets":{"added":[],"removed":[],"changed":[]},"sheets":{"added":[],"removed":[],"changed":[]}})"));
  EXPECT_NE(changes_markdown(c, "board").find("No changes."), std::string::npos);
}

// Each case changes one thing on one part and names the fields it expects.
TEST(RevisionDiff, EveryDifferingFieldAndAttributeOfAPart) {
  struct Case {
    const char* what;
    Part changed;
    nlohmann::json fields;
    bool moved;
  };
  const Part base{.ref = "R1", .uuid = "u1"};
  auto with = [&](auto edit) {
    Part p = base;
    edit(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"value", with([](Part& p) { p.value = "22k"; }), {{"Value", {"10k", "22k"}}}, false},
      {"footprint", with([](Part& p) { p.footprint = "R_0805"; }), {{"Footprint", {"R_0603", "R_0805"}}}, false},
      {"reference, same uuid", with([](Part& p) { p.ref = "R7"; }), {{"Reference", {"R1", "R7"}}}, false},
      {"moved", with([](Part& p) { p.x = 30; }), nlohmann::json::object(), true},
      {"rotated", with([](Part& p) { p.angle = 90; }), {{"rotation", {"0", "90"}}}, false},
      {"dnp", with([](Part& p) { p.extra = "(dnp yes)"; }), {{"dnp", {"no", "yes"}}}, false},
      {"bom and board", with([](Part& p) { p.extra = "(in_bom no) (on_board no)"; }),
       {{"in_bom", {"yes", "no"}}, {"on_board", {"yes", "no"}}}, false},
      {"library id", with([](Part& p) { p.lib = "Device:R_Small"; }), {{"lib_id", {"Device:R", "Device:R_Small"}}},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Changes c = compare_revisions(revision({{"/root", {base}}}), revision({{"/root", {k.changed}}}));
    const auto j = json_of(c);
    EXPECT_TRUE(j["components"]["added"].empty());
    EXPECT_TRUE(j["components"]["removed"].empty());
    ASSERT_EQ(j["components"]["changed"].size(), 1u);
    const auto& e = j["components"]["changed"][0];
    EXPECT_EQ(e["ref"], k.changed.ref);
    EXPECT_EQ(e["sheet"], "/root");
    EXPECT_EQ(e["fields"], k.fields);
    EXPECT_EQ(e["moved"], k.moved);
    EXPECT_EQ(j["sheets"]["changed"], nlohmann::json::array({"/root"}));
  }
}

TEST(RevisionDiff, PartsWithoutUuidPairByReferenceAndListsAreSortedNaturally) {
  const auto old_rev = revision({{"/root", {{.ref = "R2"}, {.ref = "R10"}, {.ref = "R3"}}},
                                 {"/root/b", {{.ref = "C1", .uuid = "c"}}}});
  const auto new_rev = revision({{"/root", {{.ref = "R10", .uuid = "", .value = "1k"}, {.ref = "R11"}, {.ref = "R9"}}},
                                 {"/root/b", {{.ref = "C1", .uuid = "c"}}},
                                 {"/root/a", {{.ref = "U1", .uuid = "", .value = "MCU", .footprint = "QFN"}}}});
  const auto j = json_of(compare_revisions(old_rev, new_rev));
  EXPECT_EQ(j["components"]["added"], nlohmann::json::parse(R"([
    {"ref":"R9","sheet":"/root","value":"10k","footprint":"R_0603"},
    {"ref":"R11","sheet":"/root","value":"10k","footprint":"R_0603"},
    {"ref":"U1","sheet":"/root/a","value":"MCU","footprint":"QFN"}])"));
  EXPECT_EQ(j["components"]["removed"], nlohmann::json::parse(R"([
    {"ref":"R2","sheet":"/root","value":"10k","footprint":"R_0603"},
    {"ref":"R3","sheet":"/root","value":"10k","footprint":"R_0603"}])"));
  EXPECT_EQ(j["components"]["changed"], nlohmann::json::parse(R"([
    {"ref":"R10","sheet":"/root","fields":{"Value":["10k","1k"]},"moved":false}])"));
  EXPECT_EQ(j["sheets"]["added"], nlohmann::json::array({"/root/a"}));
  EXPECT_EQ(j["sheets"]["changed"], nlohmann::json::array({"/root"}));
  EXPECT_TRUE(j["sheets"]["removed"].empty());
}

TEST(RevisionDiff, NetsAddedRemovedAndMembersThatJoinedAndLeft) {
  const std::vector<Part> parts = {{.ref = "R5", .uuid = "r5"}, {.ref = "U7", .uuid = "u7"}};
  const auto old_rev = revision({{"/root", parts}, {"/root/s", {{.ref = "R9", .uuid = "r9"}}}},
                                {net("/SDA", {{"U7", "3"}, {"R5", "1"}}), net("/SCL", {{"U7", "4"}}),
                                 net("/OLD", {{"R5", "2"}})});
  const auto new_rev = revision({{"/root", parts}, {"/root/s", {{.ref = "R9", .uuid = "r9"}}}},
                                {net("/SDA", {{"R5", "1"}}), net("/SCL", {{"U7", "4"}, {"U7", "3"}, {"R9", "1"}}),
                                 net("/NEW", {{"R5", "2"}})});
  const Changes c = compare_revisions(old_rev, new_rev);
  const auto j = json_of(c);
  EXPECT_EQ(j["nets"], nlohmann::json::parse(R"({"added":["/NEW"],"removed":["/OLD"],"changed":[
    {"name":"/SCL","added":[["R9","1"],["U7","3"]],"removed":[]},
    {"name":"/SDA","added":[],"removed":[["U7","3"]]}]})"));
  EXPECT_EQ(j["sheets"]["changed"], nlohmann::json::parse(R"(["/root","/root/s"])"));
  EXPECT_TRUE(j["components"]["changed"].empty());
  const std::string md = changes_markdown(c, "board");
  EXPECT_NE(md.find("| /SCL | changed | joined: R9.1, U7.3 |"), std::string::npos) << md;
  EXPECT_NE(md.find("| /SDA | changed | left: U7.3 |"), std::string::npos) << md;
}

TEST(RevisionDiff, ARemovedSheetRemovesItsPartsAndTheRootPairsWhateverItsUuid) {
  const auto old_rev = revision({{"/old-root", {{.ref = "R1", .uuid = "a"}}}, {"/old-root/s", {{.ref = "R2", .uuid = "b"}}}});
  const auto new_rev = revision({{"/root", {{.ref = "R1", .uuid = "a"}}}});
  const auto j = json_of(compare_revisions(old_rev, new_rev));
  EXPECT_EQ(j["components"]["removed"], nlohmann::json::parse(R"([
    {"ref":"R2","sheet":"/old-root/s","value":"10k","footprint":"R_0603"}])"));
  EXPECT_EQ(j["sheets"]["removed"], nlohmann::json::array({"/old-root/s"}));
  EXPECT_TRUE(j["sheets"]["changed"].empty());
  EXPECT_TRUE(j["components"]["added"].empty());
}

TEST(RevisionDiff, MarkdownCountsFirstAndFoldsLongTables) {
  std::vector<Part> many;
  for (int i = 1; i <= 12; ++i) many.push_back({.ref = "R" + std::to_string(i), .uuid = "u" + std::to_string(i)});
  const auto md = changes_markdown(compare_revisions(revision({{"/root", {}}}), revision({{"/root", many}})), "a|b");
  EXPECT_EQ(md.find("### Schematic changes: a\\|b\n"), 0u) << md;
  EXPECT_LT(md.find("| Parts | 12 | 0 | 0 |"), md.find("<details><summary>12 part changes</summary>")) << md;
  EXPECT_NE(md.find("| root | R12 | added | 10k, R\\_0603 |"), std::string::npos) << md;
  EXPECT_EQ(md.find("<details><summary>1 sheet"), std::string::npos) << md;
}

TEST(RevisionDiff, NaturalOrder) {
  EXPECT_TRUE(natural_less("R2", "R10"));
  EXPECT_FALSE(natural_less("R10", "R2"));
  EXPECT_TRUE(natural_less("C9", "R1"));
  EXPECT_TRUE(natural_less("U1A", "U1B"));
  EXPECT_TRUE(natural_less("/A2", "/A10"));
}

}  // namespace
}  // namespace quor
