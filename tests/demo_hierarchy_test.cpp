// The hierarchical KiCad demo designs, read as a sheet tree and compared with
// kicad-cli's own export of the whole design: one SVG per sheet instance,
// named after the chain of sheet names, and on every instance the reference
// texts KiCad draws (its SVG keeps each text in a <desc> of its stroked
// glyphs) are those of the symbols' instance entries for that instance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sch_parse/hierarchy.h"
#include "sch_parse/netlist.h"
#include "sch_parse/sch_parse.h"
#include "sexpr/sexpr.h"
#include "tests/support/loopback.h"
#include "util/process.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

const fs::path kDemos = "/usr/share/kicad/demos";

// Exports every sheet instance of `root` with kicad-cli into `out`; a private
// HOME keeps the user's KiCad settings out.
void export_whole_design(const fs::path& root, const fs::path& out, const fs::path& home) {
  RunOptions options;
  options.timeout = std::chrono::minutes(5);
  options.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"KICAD_CONFIG_HOME", std::nullopt}};
  const auto run =
      run_process({"kicad-cli", "sch", "export", "svg", "-o", out.string(), root.string()}, options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->err;
}

std::string read_text(const fs::path& path) {
  auto text = files_in_folder(path.parent_path())(path.filename().string());
  return text ? *text : std::string();
}

// kicad-cli's own netlist of the design whose root is `root`.
std::vector<Net> kicad_netlist(const fs::path& root, const fs::path& scratch) {
  RunOptions options;
  options.timeout = std::chrono::minutes(5);
  options.env = {{"HOME", scratch.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"KICAD_CONFIG_HOME", std::nullopt}};
  const fs::path out = scratch / (root.stem().string() + ".net");
  const auto run = run_process({"kicad-cli", "sch", "export", "netlist", "-o", out.string(), root.string()}, options);
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error().message);
  auto nets = parse_netlist(read_text(out));
  EXPECT_TRUE(nets) << nets.error().message;
  return nets ? *nets : std::vector<Net>();
}

// Every text of a KiCad SVG: the contents of its <desc> elements, unescaped.
std::multiset<std::string> drawn_texts(const std::string& svg) {
  std::multiset<std::string> out;
  std::size_t pos = 0;
  while ((pos = svg.find("<desc>", pos)) != std::string::npos) {
    pos += 6;
    const std::size_t end = svg.find("</desc>", pos);
    if (end == std::string::npos) break;
    std::string text;
    for (std::size_t i = pos; i < end; ++i) {
      static const std::pair<std::string_view, char> entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool replaced = false;
      for (const auto& [entity, c] : entities) {
        if (svg.compare(i, entity.size(), entity) == 0) {
          text += c;
          i += entity.size() - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) text += svg[i];
    }
    out.insert(text);
    pos = end;
  }
  return out;
}

// Whether KiCad drew `reference`: as it stands, or followed by the letter(s)
// of the unit for a symbol with several units ("U7A").
bool drawn(const std::multiset<std::string>& texts, const std::string& reference) {
  if (texts.contains(reference)) return true;
  for (auto it = texts.lower_bound(reference); it != texts.end() && it->starts_with(reference); ++it) {
    const std::string_view rest = std::string_view(*it).substr(reference.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return true;
  }
  return false;
}

// References on instance `path` of the symbols of `text` whose Reference
// property is hidden, so KiCad draws no text for them.
std::set<std::string> hidden_references(const std::string& text, const std::string& path) {
  std::set<std::string> out;
  for (const auto block : symbol_blocks(text)) {
    for (const auto property : find_blocks(block, "property")) {
      if (!property.starts_with("(property \"Reference\"") || property.find("(hide yes)") == std::string_view::npos) {
        continue;
      }
      for (const Component& c : parse_schematic("(kicad_sch " + std::string(block) + ")", path).components) {
        out.insert(c.reference);
      }
    }
  }
  return out;
}

// The references KiCad draws on every instance of `h`: those of the
// symbols' entries for the instance, less unannotated ("R?"), power ("#")
// and hidden ones.
std::vector<std::vector<std::string>> drawn_references(const Hierarchy& h) {
  std::vector<std::vector<std::string>> references(h.instances.size());
  for (std::size_t i = 0; i < h.instances.size(); ++i) {
    const SheetInstance& inst = h.instances[i];
    const std::string& text = h.files.at(inst.file);
    const auto hidden = hidden_references(text, inst.path);
    for (const Component& c : parse_schematic(text, inst.path).components) {
      if (c.reference.empty() || c.reference.starts_with("#") || c.reference.ends_with("?") ||
          hidden.contains(c.reference)) {
        continue;
      }
      references[i].push_back(c.reference);
    }
  }
  return references;
}

struct Design {
  const char* root;
  std::size_t instances;  // in kicad-cli 9.0.8's export of the whole design
};

const std::vector<Design> kDesigns = {
    {"vme-wren/vme-wren.kicad_sch", 73},
    {"complex_hierarchy/complex_hierarchy.kicad_sch", 3},
    {"multichannel/multichannel_mixer.kicad_sch", 5},
    {"video/video.kicad_sch", 8},
    {"flat_hierarchy/flat_hierarchy.kicad_sch", 3},
    {"royalblue54L_feather/RoyalBlue54L-Feather.kicad_sch", 5},
    {"kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_sch", 3},
    {"tiny_tapeout/tinytapeout-demo.kicad_sch", 2},
    {"simulation/subsheets/mainsheet.kicad_sch", 3},
    {"pic_programmer/pic_programmer.kicad_sch", 2},
};

TEST(DemoHierarchy, InstancesAndReferencesMatchKicadsExport) {
  ASSERT_TRUE(fs::is_directory(kDemos)) << kDemos << " is missing: install the KiCad demos";
  testing::TempDir tmp("demo_hierarchy_test");
  std::size_t repeated_instances = 0, references_checked = 0, others_checked = 0;
  for (const Design& design : kDesigns) {
    SCOPED_TRACE(design.root);
    const fs::path root = kDemos / design.root;
    const auto h = read_hierarchy_file(root);
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->instances.size(), design.instances);

    const fs::path out = tmp.path / fs::path(design.root).stem();
    export_whole_design(root, out, tmp.path);
    std::set<std::string> written, expected;
    for (const auto& entry : fs::directory_iterator(out)) written.insert(entry.path().filename().string());
    for (std::size_t i = 0; i < h->instances.size(); ++i) expected.insert(kicad_plot_stem(*h, i) + ".svg");
    EXPECT_EQ(expected, written);
    EXPECT_EQ(expected.size(), h->instances.size()) << "two instances share a drawing's name";

    const auto references = drawn_references(*h);
    std::map<std::string, std::vector<std::size_t>> uses;
    for (std::size_t i = 0; i < h->instances.size(); ++i) uses[h->instances[i].file].push_back(i);
    for (std::size_t i = 0; i < h->instances.size(); ++i) {
      const SheetInstance& inst = h->instances[i];
      const auto texts = drawn_texts(read_text(out / (kicad_plot_stem(*h, i) + ".svg")));
      for (const std::string& ref : references[i]) {
        EXPECT_TRUE(drawn(texts, ref)) << inst.path << " (" << kicad_plot_stem(*h, i) << "): " << ref;
        ++references_checked;
      }
      // Where the file is used more than once, the other instances'
      // references that this one does not share are not drawn here.
      const auto& same_file = uses.at(inst.file);
      if (same_file.size() < 2) continue;
      ++repeated_instances;
      const std::set<std::string> own(references[i].begin(), references[i].end());
      for (const std::size_t j : same_file) {
        for (const std::string& ref : references[j]) {
          if (j == i || own.contains(ref)) continue;
          EXPECT_FALSE(texts.contains(ref)) << inst.path << " draws " << ref << " of " << h->instances[j].path;
          ++others_checked;
        }
      }
    }
  }
  // The comparison covers real work (48, 2,496 and 11,118 with KiCad 9.0.8's
  // demos): vme-wren alone repeats sheets dozens of times.
  EXPECT_GT(repeated_instances, 40u);
  EXPECT_GT(references_checked, 2000u);
  EXPECT_GT(others_checked, 10000u);
  std::printf("instances on repeated sheets %zu, references found drawn %zu, other instances' references absent %zu\n",
              repeated_instances, references_checked, others_checked);
}

// `render --hierarchy` through a real quor-sheet-export: one drawing and one
// meta document per instance, named as kicad-cli names its drawings; each
// meta lists the instance's own references, each of them is drawn on that
// instance's composed SVG and none of another instance of the same file is;
// every sheet box has its hotspot.
TEST(DemoHierarchy, RenderWritesEveryInstanceWithItsOwnReferences) {
  testing::ExportService service;
  ASSERT_TRUE(service.ready()) << "quor-sheet-export did not start";
  testing::TempDir tmp("demo_hierarchy_render");
  const std::string program = (testing::build_dir() / "src/main/quor-schematic-viewer").string();
  std::size_t sheets = 0, checked = 0, nets_checked = 0;
  for (const Design& design : kDesigns) {
    SCOPED_TRACE(design.root);
    const fs::path root = kDemos / design.root;
    const auto h = read_hierarchy_file(root);
    ASSERT_TRUE(h) << h.error().message;
    const fs::path out = tmp.path / fs::path(design.root).stem();
    RunOptions options;
    options.timeout = std::chrono::minutes(5);
    options.env = {{"KICAD_SERVICE_API", service.base()}};
    const auto run = run_process({program, "render", "--hierarchy", "--file", root.string(), "--out", out.string()}, options);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->err;
    EXPECT_NE(run->err.find("(" + std::to_string(design.instances) + " sheets, "), std::string::npos) << run->err;

    const auto index = nlohmann::json::parse(read_text(out / "hierarchy.json"));
    ASSERT_EQ(index["sheets"].size(), design.instances);

    // nets.json holds KiCad's nets, in its order and with its members, each
    // drawn on instances of this design.
    const auto nets = nlohmann::json::parse(read_text(out / "nets.json"))["nets"];
    const auto expected_nets = kicad_netlist(root, tmp.path);
    ASSERT_EQ(nets.size(), expected_nets.size());
    std::set<std::string> paths;
    for (const auto& inst : h->instances) paths.insert(inst.path);
    for (std::size_t n = 0; n < nets.size(); ++n) {
      const Net& want = expected_nets[n];
      EXPECT_EQ(nets[n]["name"], want.name);
      EXPECT_EQ(nets[n]["class"], want.net_class);
      ASSERT_EQ(nets[n]["pins"].size(), want.nodes.size()) << want.name;
      for (std::size_t p = 0; p < want.nodes.size(); ++p) {
        const auto& pin = nets[n]["pins"][p];
        EXPECT_EQ(pin["ref"], want.nodes[p].ref);
        EXPECT_EQ(pin["pin"], want.nodes[p].pin);
        EXPECT_EQ(pin["function"], want.nodes[p].function);
        EXPECT_EQ(pin["type"], want.nodes[p].type);
      }
      // Every pin has its place on a sheet; a pin common to the units of a
      // symbol is drawn with each unit placed, so it may have several.
      std::set<std::pair<std::string, std::string>> placed, members;
      for (const auto& on : nets[n]["sheets"]) {
        EXPECT_TRUE(paths.contains(on["path"].get<std::string>())) << want.name << " on " << on["path"];
        for (const auto& pin : on["pins"]) placed.emplace(pin["ref"], pin["pin"]);
      }
      for (const auto& node : want.nodes) members.emplace(node.ref, node.pin);
      EXPECT_EQ(placed, members) << want.name;
      ++nets_checked;
    }
    const auto references = drawn_references(*h);
    std::map<std::string, std::vector<std::size_t>> uses;
    for (std::size_t i = 0; i < h->instances.size(); ++i) uses[h->instances[i].file].push_back(i);
    for (std::size_t i = 0; i < h->instances.size(); ++i) {
      const SheetInstance& inst = h->instances[i];
      const auto& entry = index["sheets"][i];
      EXPECT_EQ(entry["path"], inst.path);
      EXPECT_EQ(entry["svg"], kicad_plot_stem(*h, i) + ".svg");
      const std::string svg = read_text(out / entry["svg"].get<std::string>());
      const auto meta = nlohmann::json::parse(read_text(out / entry["meta"].get<std::string>()));
      std::set<std::string> listed;
      for (const auto& c : meta["components"]) listed.insert(c["reference"].get<std::string>());
      const auto texts = drawn_texts(svg);
      for (const std::string& ref : references[i]) {
        EXPECT_TRUE(listed.contains(ref)) << inst.path << ": the meta lacks " << ref;
        EXPECT_TRUE(drawn(texts, ref)) << inst.path << ": " << ref << " is not drawn";
        ++checked;
      }
      for (const std::size_t j : uses.at(inst.file)) {
        for (const std::string& ref : references[j]) {
          if (j != i && !std::count(references[i].begin(), references[i].end(), ref)) {
            EXPECT_FALSE(listed.contains(ref)) << inst.path << " lists " << ref << " of " << h->instances[j].path;
          }
        }
      }
      std::size_t children = 0, boxes = 0, hotspots = 0;
      for (const auto& other : h->instances) children += other.parent == i;
      for (auto p = svg.find("class=\"quor-sheet-box\""); p != std::string::npos; p = svg.find("class=\"quor-sheet-box\"", p + 1)) ++boxes;
      for (auto p = svg.find("class=\"quor-comp\""); p != std::string::npos; p = svg.find("class=\"quor-comp\"", p + 1)) ++hotspots;
      EXPECT_EQ(boxes, children) << inst.path;
      EXPECT_EQ(hotspots, meta["components"].size()) << inst.path;
      ++sheets;
    }
  }
  // The project file travelled with the sheets: tinytapeout's net classes
  // colour its input and output nets (ioin rgb(0, 194, 0), ioout
  // rgb(0, 132, 132)), which a sheet exported without it draws in the
  // default wire colour.
  const std::string tinytapeout = read_text(tmp.path / "tinytapeout-demo" / "tinytapeout-demo.svg");
  for (const char* colour : {"stroke:#00C200", "stroke:#008484"}) {
    std::size_t n = 0;
    for (auto p = tinytapeout.find(colour); p != std::string::npos; p = tinytapeout.find(colour, p + 1)) ++n;
    EXPECT_GT(n, 50u) << colour;
  }
  EXPECT_GT(checked, 2000u);
  EXPECT_GT(nets_checked, 1000u);
  std::printf("sheets rendered %zu, references found in their meta and drawing %zu, nets as KiCad's %zu\n", sheets,
              checked, nets_checked);
}

// A sheet named by a path that climbs above the root's folder and comes back
// (../complex_hierarchy/ampli_ht.kicad_sch from complex_hierarchy/) renders
// through the real service and kicad-cli as the design does with the plain
// name: the same files, the same index, the same components on every sheet.
TEST(DemoHierarchy, PathThatClimbsAndComesBackRendersAsThePlainPath) {
  testing::TempDir tmp("demo_hierarchy_climb");
  const fs::path plain = tmp.path / "plain" / "complex_hierarchy";
  const fs::path climb = tmp.path / "climb" / "complex_hierarchy";
  for (const fs::path& to : {plain, climb}) {
    fs::create_directories(to);
    for (const char* name :
         {"complex_hierarchy.kicad_sch", "ampli_ht.kicad_sch", "complex_hierarchy.kicad_pro"}) {
      fs::copy_file(kDemos / "complex_hierarchy" / name, to / name);
    }
  }
  std::string top = read_text(climb / "complex_hierarchy.kicad_sch");
  const std::string from = "\"Sheetfile\" \"ampli_ht.kicad_sch\"";
  ASSERT_NE(top.find(from), std::string::npos);
  top.replace(top.find(from), from.size(), "\"Sheetfile\" \"../complex_hierarchy/ampli_ht.kicad_sch\"");
  std::ofstream(climb / "complex_hierarchy.kicad_sch", std::ios::binary | std::ios::trunc) << top;

  testing::ExportService service;
  ASSERT_TRUE(service.ready()) << "quor-sheet-export did not start";
  const std::string program = (testing::build_dir() / "src/main/quor-schematic-viewer").string();
  for (const fs::path& design : {plain, climb}) {
    RunOptions options;
    options.timeout = std::chrono::minutes(2);
    options.env = {{"KICAD_SERVICE_API", service.base()}};
    const auto run =
        run_process({program, "render", "--hierarchy", "--file",
                     (design / "complex_hierarchy.kicad_sch").string(), "--out", (design / "out").string()},
                    options);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->err;
  }
  std::set<std::string> plain_files, climb_files;
  for (const auto& entry : fs::directory_iterator(plain / "out"))
    plain_files.insert(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(climb / "out"))
    climb_files.insert(entry.path().filename().string());
  EXPECT_EQ(plain_files, climb_files);
  EXPECT_EQ(plain_files.size(), 8u);
  EXPECT_EQ(read_text(plain / "out" / "nets.json"), read_text(climb / "out" / "nets.json"));
  EXPECT_EQ(read_text(plain / "out" / "hierarchy.json"), read_text(climb / "out" / "hierarchy.json"));
  for (const std::string& name : plain_files) {
    if (!name.ends_with(".meta.json")) continue;
    const std::string meta = read_text(plain / "out" / name);
    EXPECT_EQ(meta, read_text(climb / "out" / name)) << name;
    EXPECT_NE(meta.find("\"comp_count\""), std::string::npos) << name;
  }
  // The drawings of the amplifier sheets are KiCad's: their references are drawn.
  const auto h = read_hierarchy_file(climb / "complex_hierarchy.kicad_sch");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->root_folder, "complex_hierarchy");
  const auto references = drawn_references(*h);
  for (std::size_t i = 1; i < h->instances.size(); ++i) {
    const auto texts = drawn_texts(read_text(climb / "out" / (kicad_plot_stem(*h, i) + ".svg")));
    ASSERT_FALSE(references[i].empty());
    for (const std::string& ref : references[i])
      EXPECT_TRUE(drawn(texts, ref)) << h->instances[i].path << ": " << ref;
  }
}

TEST(DemoHierarchy, MissingSubSheetAndCycleOnDisk) {
  testing::TempDir tmp("demo_hierarchy_errors");
  for (const char* name : {"complex_hierarchy.kicad_sch", "ampli_ht.kicad_sch"}) {
    fs::copy_file(kDemos / "complex_hierarchy" / name, tmp.path / name);
  }
  // The amplifier sheet placing the root makes a cycle.
  std::string amp = read_text(tmp.path / "ampli_ht.kicad_sch");
  std::string top = read_text(tmp.path / "complex_hierarchy.kicad_sch");
  const std::size_t box = top.find("\t(sheet\n");
  const std::size_t box_end = top.find("\n\t)\n", box) + 4;
  std::string loop = top.substr(box, box_end - box);
  const std::string from = "\"Sheetfile\" \"ampli_ht.kicad_sch\"";
  loop.replace(loop.find(from), from.size(), "\"Sheetfile\" \"./complex_hierarchy.kicad_sch\"");
  amp.insert(amp.rfind(")"), loop);
  { std::ofstream(tmp.path / "ampli_ht.kicad_sch", std::ios::binary | std::ios::trunc) << amp; }
  auto h = read_hierarchy_file(tmp.path / "complex_hierarchy.kicad_sch");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message,
            "sheet \"ampli_ht_vertical\" in ampli_ht.kicad_sch: complex_hierarchy.kicad_sch contains itself "
            "(complex_hierarchy.kicad_sch > ampli_ht.kicad_sch > complex_hierarchy.kicad_sch)");

  fs::remove(tmp.path / "ampli_ht.kicad_sch");
  h = read_hierarchy_file(tmp.path / "complex_hierarchy.kicad_sch");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "sheet \"ampli_ht_vertical\" in complex_hierarchy.kicad_sch: cannot read ampli_ht.kicad_sch");
  EXPECT_EQ(h.error().causes, std::vector<std::string>{"No such file or directory"});

  // With placeholders both sheet boxes stay, as kicad-cli keeps them (it
  // draws an empty page for a sheet whose file is missing).
  h = read_hierarchy_file(tmp.path / "complex_hierarchy.kicad_sch", {.placeholders = true});
  ASSERT_TRUE(h) << h.error().message;
  ASSERT_EQ(h->instances.size(), 3u);
  EXPECT_TRUE(h->instances[1].placeholder);
  EXPECT_TRUE(h->instances[2].placeholder);
  EXPECT_EQ(h->warnings.size(), 2u);

  // The command line: an error naming the file, or with --placeholders a
  // warning per sheet and empty pages beside the root's own.
  testing::ExportService service;
  ASSERT_TRUE(service.ready()) << "quor-sheet-export did not start";
  const std::string program = (testing::build_dir() / "src/main/quor-schematic-viewer").string();
  RunOptions options;
  options.timeout = std::chrono::minutes(2);
  options.env = {{"KICAD_SERVICE_API", service.base()}};
  options.cwd = tmp.path.string();
  auto run = run_process({program, "render", "--hierarchy", "--file", "complex_hierarchy.kicad_sch", "--out", "out"},
                         options);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->err,
            "Error: sheet \"ampli_ht_vertical\" in complex_hierarchy.kicad_sch: cannot read ampli_ht.kicad_sch\n\n"
            "Caused by:\n    No such file or directory\n");
  run = run_process(
      {program, "render", "--hierarchy", "--placeholders", "--file", "complex_hierarchy.kicad_sch", "--out", "out"},
      options);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_NE(run->err.find("warning: sheet \"ampli_ht_horizontal\" in complex_hierarchy.kicad_sch: cannot read "
                          "ampli_ht.kicad_sch: No such file or directory; its page stays empty"),
            std::string::npos)
      << run->err;
  const auto index = nlohmann::json::parse(read_text(tmp.path / "out" / "hierarchy.json"));
  ASSERT_EQ(index["sheets"].size(), 3u);
  EXPECT_FALSE(index["sheets"][0].contains("problem"));
  EXPECT_EQ(index["sheets"][1]["problem"],
            "sheet \"ampli_ht_vertical\" in complex_hierarchy.kicad_sch: cannot read ampli_ht.kicad_sch: No such "
            "file or directory");
  const auto root_meta = nlohmann::json::parse(read_text(tmp.path / "out" / "complex_hierarchy.meta.json"));
  const auto empty_meta =
      nlohmann::json::parse(read_text(tmp.path / "out" / "complex_hierarchy-ampli_ht_vertical.meta.json"));
  EXPECT_GT(root_meta["comp_count"].get<int>(), 0);
  EXPECT_EQ(empty_meta["comp_count"], 0);

  // A sheet box whose file lies outside the design: with --placeholders its
  // page stays empty and the rest is exported. The export service refuses
  // any path that leads out of what is posted, so the design goes up as high
  // as the path climbs, where it leads to nothing.
  const std::string near = "\"Sheetfile\" \"ampli_ht.kicad_sch\"";
  top.replace(top.find(near), near.size(), "\"Sheetfile\" \"../outside/ampli_ht.kicad_sch\"");
  { std::ofstream(tmp.path / "complex_hierarchy.kicad_sch", std::ios::binary | std::ios::trunc) << top; }
  run = run_process(
      {program, "render", "--hierarchy", "--placeholders", "--file", "complex_hierarchy.kicad_sch", "--out", "out"},
      options);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_NE(run->err.find("../outside/ampli_ht.kicad_sch lies outside the root's folder; its page stays empty"),
            std::string::npos)
      << run->err;
}

}  // namespace
}  // namespace quor
