// `diff` on copies of a KiCad demo design edited by hand, through a real
// export service: each edit gives exactly the change list it should, an
// unchanged copy gives empty lists, --exit-code tells the two apart, and
// --old-rev reads the old revision from git with the same answer as two
// folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "util/process.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kDesign = "/usr/share/kicad/demos/complex_hierarchy";
const std::string kRoot = "/5b9623a5-6d01-41fc-9865-e1bc779418c8";
const std::string kVertical = kRoot + "/00000000-0000-0000-0000-00004b3a1333";
const std::string kHorizontal = kRoot + "/00000000-0000-0000-0000-00004b3a13a4";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The design's schematic files and project file copied into `dir`.
void copy_design(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(kDesign)) {
    const auto ext = e.path().extension();
    if (ext == ".kicad_sch" || ext == ".kicad_pro") fs::copy_file(e.path(), dir / e.path().filename());
  }
}

// The top-level symbol block of `text` whose Reference property is `ref`:
// [begin, end) from "\t(symbol\n" to its closing "\t)\n".
std::pair<std::size_t, std::size_t> symbol_block(const std::string& text, const std::string& ref) {
  const auto at = text.find("(property \"Reference\" \"" + ref + "\"");
  EXPECT_NE(at, std::string::npos) << ref;
  const auto begin = text.rfind("\n\t(symbol\n", at) + 1;
  const auto end = text.find("\n\t)\n", at) + 4;
  return {begin, end};
}

// Replaces the first `from` inside the block of `ref` (or the whole text
// when `ref` is empty) by `to`.
void replace_in(std::string& text, const std::string& ref, const std::string& from, const std::string& to) {
  std::size_t begin = 0, end = text.size();
  if (!ref.empty()) std::tie(begin, end) = symbol_block(text, ref);
  const auto at = text.find(from, begin);
  ASSERT_TRUE(at != std::string::npos && at < end) << from;
  text.replace(at, from.size(), to);
}

// The text of property `name` in the block of `ref`.
std::string property(const std::string& text, const std::string& ref, const std::string& name) {
  const auto [begin, end] = symbol_block(text, ref);
  const std::string key = "(property \"" + name + "\" \"";
  const auto at = text.find(key, begin);
  return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
}

class Diff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new testing::RealExportService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Runs the program with `args` in `cwd`; its exit status and error text.
  static RunResult run(const std::vector<std::string>& args, const std::string& cwd = {}) {
    std::vector<std::string> argv{(testing::build_dir() / "src/main/quor-schematic-viewer").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = {{"KICAD_SERVICE_API", service_->base()}};
    options.cwd = cwd;
    auto r = run_process(argv, options);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : RunResult{};
  }

  // CHANGES.json of `old_dir` against `new_dir`, both whole designs.
  json changes(const fs::path& old_dir, const fs::path& new_dir) {
    const std::string out = tmp_ / "changes.json";
    const auto r = run({"diff", "--old", old_dir.string(), "--new", new_dir.string(), "--hierarchy", "--json", out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(read(out), nullptr, false);
  }

  static testing::RealExportService* service_;
  testing::TempDir tmp_{"diff_test"};
};
testing::RealExportService* Diff::service_ = nullptr;

const json kEmpty = json::parse(R"({"components":{"added":[],"removed":[],"changed":[]},
  "nets":{"added":[],"removed":[],"changed":[]},"sheets":{"added":[],"removed":[],"changed":[]}})");

// Every reference named by the net changes: in joined and left members,
// and in KiCad's names of unnamed nets ("unconnected-(D101-Pad2)").
std::set<std::string> net_refs(const json& nets) {
  std::set<std::string> refs;
  for (const auto& c : nets["changed"])
    for (const char* k : {"added", "removed"})
      for (const auto& m : c[k]) refs.insert(m[0].get<std::string>());
  for (const char* k : {"added", "removed"}) {
    for (const auto& n : nets[k]) {
      const std::string name = n.get<std::string>();
      const auto open = name.find("-(");
      if (open == std::string::npos) continue;
      refs.insert(name.substr(open + 2, name.find('-', open + 2) - open - 2));
    }
  }
  return refs;
}

TEST_F(Diff, EachHandEditGivesExactlyItsChanges) {
  ASSERT_TRUE(service_->ready()) << "quor-sheet-export did not start";
  const fs::path old_dir = tmp_.path / "old";
  copy_design(old_dir);
  const std::string root_text = read(old_dir / "complex_hierarchy.kicad_sch");
  const std::string ampli_text = read(old_dir / "ampli_ht.kicad_sch");
  const std::string r203_value = property(ampli_text, "R203", "Value");
  const std::string r203_fp = property(ampli_text, "R203", "Footprint");
  const std::string c104_fp = property(root_text, "C104", "Footprint");
  const std::string p102_fp = property(root_text, "P102", "Footprint");

  struct Case {
    const char* what;
    std::function<void(std::string& root, std::string& ampli, const fs::path& dir)> edit;
    json components;            // exact
    json sheets;                // exact
    std::function<void(const json& nets)> nets;
  };
  const auto no_nets = [](const json& nets) { EXPECT_EQ(nets, kEmpty["nets"]); };
  const auto nets_only_of = [](std::set<std::string> refs) {
    return [refs](const json& nets) {
      EXPECT_FALSE(nets == kEmpty["nets"]);
      EXPECT_EQ(net_refs(nets), refs) << nets.dump();
    };
  };
  const std::vector<Case> cases = {
      {"a value",
       [](std::string& root, std::string&, const fs::path&) {
         replace_in(root, "D101", "(property \"Value\" \"1N4007\"", "(property \"Value\" \"1N4148\"");
       },
       {{"added", json::array()},
        {"removed", json::array()},
        {"changed", {{{"ref", "D101"}, {"sheet", kRoot}, {"fields", {{"Value", {"1N4007", "1N4148"}}}}, {"moved", false}}}}},
       {{"added", json::array()}, {"removed", json::array()}, {"changed", {kRoot}}},
       no_nets},
      {"a footprint",
       [&](std::string& root, std::string&, const fs::path&) {
         replace_in(root, "C104", c104_fp, "Capacitor_THT:CP_Radial_D8.0mm_P3.50mm");
       },
       {{"added", json::array()},
        {"removed", json::array()},
        {"changed",
         {{{"ref", "C104"},
           {"sheet", kRoot},
           {"fields", {{"Footprint", {c104_fp, "Capacitor_THT:CP_Radial_D8.0mm_P3.50mm"}}}},
           {"moved", false}}}}},
       {{"added", json::array()}, {"removed", json::array()}, {"changed", {kRoot}}},
       no_nets},
      {"a part removed from the sheet used twice",
       [](std::string&, std::string& ampli, const fs::path&) {
         const auto [begin, end] = symbol_block(ampli, "R203");
         ampli.erase(begin, end - begin);
       },
       {{"added", json::array()},
        {"removed",
         {{{"ref", "R203"}, {"sheet", kVertical}, {"value", r203_value}, {"footprint", r203_fp}},
          {{"ref", "R303"}, {"sheet", kHorizontal}, {"value", r203_value}, {"footprint", r203_fp}}}},
        {"changed", json::array()}},
       {{"added", json::array()}, {"removed", json::array()}, {"changed", {kVertical, kHorizontal}}},
       nets_only_of({"R203", "R303"})},
      {"a part added",
       [](std::string& root, std::string&, const fs::path&) {
         const auto [begin, end] = symbol_block(root, "P102");
         std::string copy = root.substr(begin, end - begin);
         replace_in(copy, "", "(at 41.91 66.04 0)", "(at 30.48 180.34 0)");
         replace_in(copy, "", "00000000-0000-0000-0000-00004ad71b06", "11111111-2222-3333-4444-555555555555");
         replace_in(copy, "", "\"P102\"", "\"P103\"");
         replace_in(copy, "", "(reference \"P102\")", "(reference \"P103\")");
         root.insert(end, copy);
       },
       {{"added", {{{"ref", "P103"}, {"sheet", kRoot}, {"value", "CONN_2"}, {"footprint", p102_fp}}}},
        {"removed", json::array()},
        {"changed", json::array()}},
       {{"added", json::array()}, {"removed", json::array()}, {"changed", {kRoot}}},
       nets_only_of({"P103"})},
      {"a part moved",
       [](std::string& root, std::string&, const fs::path&) {
         replace_in(root, "D101", "(at 68.58 63.5 0)", "(at 68.58 88.9 0)");
       },
       {{"added", json::array()},
        {"removed", json::array()},
        {"changed", {{{"ref", "D101"}, {"sheet", kRoot}, {"fields", json::object()}, {"moved", true}}}}},
       {{"added", json::array()}, {"removed", json::array()}, {"changed", {kRoot}}},
       nets_only_of({"D101"})},
      {"a label renamed",
       [](std::string& root, std::string&, const fs::path&) {
         replace_in(root, "", "(label \"12Vext\"", "(label \"12Vin\"");
       },
       {{"added", json::array()}, {"removed", json::array()}, {"changed", json::array()}},
       {{"added", json::array()}, {"removed", json::array()}, {"changed", {kRoot}}},
       [](const json& nets) {
         EXPECT_EQ(nets, json::parse(R"({"added":["/12Vin"],"removed":["/12Vext"],"changed":[]})"));
       }},
      {"a wire moved off a pin",
       [](std::string& root, std::string&, const fs::path&) {
         replace_in(root, "", "(xy 50.8 63.5) (xy 66.04 63.5)", "(xy 50.8 63.5) (xy 62.23 63.5)");
       },
       {{"added", json::array()}, {"removed", json::array()}, {"changed", json::array()}},
       {{"added", json::array()}, {"removed", json::array()}, {"changed", {kRoot}}},
       [](const json& nets) {
         EXPECT_EQ(nets["changed"], json::parse(R"([{"name":"/12Vext","added":[],"removed":[["D101","2"]]}])"));
         EXPECT_TRUE(nets["removed"].empty());
         ASSERT_EQ(nets["added"].size(), 1u);
         EXPECT_NE(nets["added"][0].get<std::string>().find("(D101-"), std::string::npos) << nets.dump();
       }},
      {"a sheet added",
       [&](std::string& root, std::string&, const fs::path& dir) {
         // A new file with one connector, placed by a new sheet box.
         const auto lib_at = root.find("\t\t(symbol \"complex_hierarchy:CONN_2\"");
         const auto lib_end = root.find("\n\t\t)\n", lib_at) + 5;
         auto [begin, end] = symbol_block(root, "P102");
         std::string part = root.substr(begin, end - begin);
         replace_in(part, "", "00000000-0000-0000-0000-00004ad71b06", "99999999-2222-3333-4444-555555555555");
         replace_in(part, "", "\"P102\"", "\"P901\"");
         replace_in(part, "", kRoot + "\"", kRoot + "/77777777-0000-0000-0000-000000000001\"");
         replace_in(part, "", "(reference \"P102\")", "(reference \"P901\")");
         write(dir / "extra.kicad_sch", "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid "
                                        "\"77777777-0000-0000-0000-0000000000aa\")\n\t(paper \"A4\")\n\t(lib_symbols\n" +
                                            root.substr(lib_at, lib_end - lib_at) + "\t)\n" + part + ")\n");
         const std::string box =
             "\t(sheet\n\t\t(at 20 170)\n\t\t(size 30 20)\n\t\t(uuid \"77777777-0000-0000-0000-000000000001\")\n"
             "\t\t(property \"Sheetname\" \"extra\"\n\t\t\t(at 20 169 0)\n\t\t)\n"
             "\t\t(property \"Sheetfile\" \"extra.kicad_sch\"\n\t\t\t(at 20 191 0)\n\t\t)\n"
             "\t\t(instances\n\t\t\t(project \"complex_hierarchy\"\n\t\t\t\t(path \"" +
             kRoot + "\"\n\t\t\t\t\t(page \"4\")\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n";
         root.insert(root.find("\t(sheet_instances"), box);
       },
       {{"added",
         {{{"ref", "P901"},
           {"sheet", kRoot + "/77777777-0000-0000-0000-000000000001"},
           {"value", "CONN_2"},
           {"footprint", p102_fp}}}},
        {"removed", json::array()},
        {"changed", json::array()}},
       {{"added", {kRoot + "/77777777-0000-0000-0000-000000000001"}}, {"removed", json::array()}, {"changed", json::array()}},
       nets_only_of({"P901"})},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path dir = tmp_.path / ("new" + std::to_string(n++));
    copy_design(dir);
    std::string root = root_text, ampli = ampli_text;
    k.edit(root, ampli, dir);
    write(dir / "complex_hierarchy.kicad_sch", root);
    write(dir / "ampli_ht.kicad_sch", ampli);
    const json got = changes(old_dir, dir);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["components"], k.components);
    EXPECT_EQ(got["sheets"], k.sheets);
    k.nets(got["nets"]);
  }
}

TEST_F(Diff, SameRevisionsGiveEmptyListsAndExitCodeTellsChanges) {
  ASSERT_TRUE(service_->ready()) << "quor-sheet-export did not start";
  const fs::path a = tmp_.path / "a", b = tmp_.path / "b";
  copy_design(a);
  copy_design(b);
  EXPECT_EQ(changes(a, b), kEmpty);
  const std::string md = tmp_ / "changes.md";
  auto same = run({"diff", "--old", a.string(), "--new", b.string(), "--exit-code", "--markdown", md});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_NE(read(md).find("No changes."), std::string::npos);

  // One sheet file on its own (no --hierarchy): the root's parts only.
  std::string root = read(b / "complex_hierarchy.kicad_sch");
  replace_in(root, "D101", "(property \"Value\" \"1N4007\"", "(property \"Value\" \"1N4148\"");
  write(b / "complex_hierarchy.kicad_sch", root);
  const std::string out = tmp_ / "sheet.json";
  auto changed = run({"diff", "--old", (a / "complex_hierarchy.kicad_sch").string(), "--new",
                      (b / "complex_hierarchy.kicad_sch").string(), "--exit-code", "--json", out, "--markdown", md});
  EXPECT_EQ(changed.exit_code, 1) << changed.err;
  const json got = json::parse(read(out), nullptr, false);
  EXPECT_EQ(got["components"]["changed"],
            json::parse(R"([{"ref":"D101","sheet":")" + kRoot + R"(","fields":{"Value":["1N4007","1N4148"]},"moved":false}])"));
  EXPECT_TRUE(got["components"]["added"].empty() && got["components"]["removed"].empty());
  EXPECT_EQ(read(md).find("### Schematic changes: complex\\_hierarchy\n"), 0u) << read(md);
  EXPECT_NE(read(md).find("| root | D101 | changed | Value: 1N4007 \u2192 1N4148 |"), std::string::npos) << read(md);
}

TEST_F(Diff, OldRevisionFromGitMatchesTwoFolders) {
  ASSERT_TRUE(service_->ready()) << "quor-sheet-export did not start";
  const fs::path repo = tmp_.path / "repo", design = repo / "hw", before = tmp_.path / "before";
  copy_design(design);
  copy_design(before);
  const auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.org"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message);
  };
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-q", "-m", "first"});
  std::string ampli = read(design / "ampli_ht.kicad_sch");
  const auto [begin, end] = symbol_block(ampli, "R203");
  ampli.erase(begin, end - begin);
  write(design / "ampli_ht.kicad_sch", ampli);
  const std::string root_file = (design / "complex_hierarchy.kicad_sch").string();

  const std::string from_git = tmp_ / "git.json";
  auto r = run({"diff", "--old-rev", "HEAD", "--new", root_file, "--hierarchy", "--json", from_git});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json folders = changes(before, design);
  EXPECT_FALSE(folders == kEmpty);
  EXPECT_EQ(json::parse(read(from_git)), folders);
  // The work tree is as it was: the edit is still there and git sees only it.
  EXPECT_EQ(read(design / "ampli_ht.kicad_sch"), ampli);
  const auto status = run_process({"git", "-C", repo.string(), "status", "--porcelain"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->out, " M hw/ampli_ht.kicad_sch\n");

  // Clear errors: a revision that does not exist, a file missing at the
  // revision, a path outside any repository.
  struct Bad {
    std::vector<std::string> args;
    std::string says;
  };
  write(design / "new.kicad_sch", read(design / "complex_hierarchy.kicad_sch"));
  const std::vector<Bad> bad = {
      {{"diff", "--old-rev", "no-such-rev", "--new", root_file}, "'no-such-rev' names no commit"},
      {{"diff", "--old-rev", "HEAD", "--new", (design / "new.kicad_sch").string()},
       "hw/new.kicad_sch does not exist at HEAD"},
      {{"diff", "--old-rev", "HEAD", "--new", (before / "complex_hierarchy.kicad_sch").string()},
       "is not in a git repository"},
  };
  for (const Bad& b : bad) {
    const auto e = run(b.args);
    EXPECT_EQ(e.exit_code, 2) << b.says;  // never 1, which means "changes found"
    EXPECT_NE(e.err.find(b.says), std::string::npos) << e.err;
  }
}

}  // namespace
}  // namespace quor
