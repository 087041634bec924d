/*
 * Builds small KiCad schematic texts and checks what read_hierarchy makes of them: the order,
 * paths, pages and files of the sheet instances, and the exact wording of errors and warnings.
 * Most tests pass a map from file name to text through files_in_memory, so a file is missing
 * simply because the map has no such key. The last two tests write real folders and links, because
 * real paths and system error messages exist only on disk. Trees are mostly compared as the text
 * dump() gives, which fixes the order of the walk along with the content.
 */
#include "sch_parse/hierarchy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quor {
namespace {

// ---- small schematic texts ---------------------------------------------------

struct Box {
  // Written between quotes as it stands, so a name holding a quote or backslash would have to
  // arrive already escaped.
  std::string name;
  // Relative to the folder of the schematic that places the box, not to the root's folder.
  std::string file;
  // Becomes the last step of the instance path: box "L" placed by the root "R" is the instance
  // /R/L.
  std::string uuid;
  std::vector<std::pair<std::string, std::string>> pages;  // parent instance path, page
};

// Every box has the same place and size, at 10 10 and 20 by 20, so its corners are (10, 10) and
// (30, 30).
std::string sheet_box(const Box& b) {
  std::string out = "\t(sheet\n\t\t(at 10 10)\n\t\t(size 20 20)\n\t\t(uuid \"" + b.uuid + "\")\n";
  out += "\t\t(property \"Sheetname\" \"" + b.name + "\"\n\t\t\t(at 10 9 0)\n\t\t)\n";
  out += "\t\t(property \"Sheetfile\" \"" + b.file + "\"\n\t\t\t(at 10 31 0)\n\t\t)\n";
  // The pin has a uuid of its own, deeper than the box's. A reader that took it for the box's
  // would give paths such as /R/pin-L.
  out += "\t\t(pin \"IN\" input\n\t\t\t(at 10 15 180)\n\t\t\t(uuid \"pin-" + b.uuid + "\")\n\t\t)\n";
  out += "\t\t(instances\n\t\t\t(project \"demo\"\n";
  // With no pages the project block stays empty, and the instance's page is then expected to be
  // empty too.
  for (const auto& [path, page] : b.pages) {
    out += "\t\t\t\t(path \"" + path + "\"\n\t\t\t\t\t(page \"" + page + "\")\n\t\t\t\t)\n";
  }
  out += "\t\t\t)\n\t\t)\n\t)\n";
  return out;
}

// Boxes are written in the order given, which is the order the instances are expected in. An empty
// root_page leaves out the sheet_instances block, so the root has no page.
std::string schematic(const std::string& uuid, const std::vector<Box>& boxes, const std::string& root_page = "") {
  std::string out = "(kicad_sch\n\t(version 20250114)\n\t(uuid \"" + uuid + "\")\n\t(paper \"A4\")\n";
  out += "\t(lib_symbols\n\t)\n";
  for (const auto& b : boxes) out += sheet_box(b);
  if (!root_page.empty()) {
    // The root's own page is filed under the path "/", unlike the pages of boxes, which are filed
    // under a parent path such as "/R".
    out += "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"" + root_page + "\")\n\t\t)\n\t)\n";
  }
  out += ")\n";
  return out;
}

// One line per instance: depth-indented name, path, file, page, parent.
std::string dump(const Hierarchy& h) {
  std::string out;
  for (const auto& i : h.instances) {
    // The root has depth 0 and no name, so its line starts with "[]". A missing page leaves a bare
    // "p" at the end of this part.
    out += std::string(2 * i.depth, ' ') + "[" + i.name + "] " + i.path + " " + i.file + " p" + i.page;
    if (i.placeholder) out += " PLACEHOLDER";
    out += "\n";
  }
  return out;
}

// ---- the walk ----------------------------------------------------------------

TEST(ReadHierarchy, SheetUsedTwiceAndNestedFolders) {
  // root -> left, right (both amp.kicad_sch) -> each one power (sch/psu.kicad_sch)
  //      -> sch/io.kicad_sch -> "../amp.kicad_sch" seen from sch/, i.e. amp.kicad_sch
  const std::map<std::string, std::string> files = {
      {"top.kicad_sch",
       schematic("R", {{"left", "amp.kicad_sch", "L", {{"/R", "2"}}},
                       {"right", "./amp.kicad_sch", "Q", {{"/R", "3"}}},
                       {"io", "sch/io.kicad_sch", "I", {{"/R", "6"}}}},
                 "1")},
      {"amp.kicad_sch",
       schematic("A", {{"psu", "sch/psu.kicad_sch", "P",
                        {{"/R/L", "4"}, {"/R/Q", "5"}, {"/R/I/M", "8"}, {"/other-root/L", "99"}}}})},
      {"sch/psu.kicad_sch", schematic("S", {})},
      {"sch/io.kicad_sch", schematic("O", {{"amp again", "../amp.kicad_sch", "M", {{"/R/I", "7"}}}})},
  };
  const auto h = read_hierarchy("top.kicad_sch", files_in_memory(files));
  ASSERT_TRUE(h) << h.error().message;
  // The psu box in amp.kicad_sch is one text with four pages, and the parent's path picks one:
  // /R/L gives 4, /R/Q gives 5 and /R/I/M gives 8. Page 99 belongs to another root and must not
  // show up. "./amp.kicad_sch" and "../amp.kicad_sch" both come out as amp.kicad_sch.
  EXPECT_EQ(dump(*h),
            "[] /R top.kicad_sch p1\n"
            "  [left] /R/L amp.kicad_sch p2\n"
            "    [psu] /R/L/P sch/psu.kicad_sch p4\n"
            "  [right] /R/Q amp.kicad_sch p3\n"
            "    [psu] /R/Q/P sch/psu.kicad_sch p5\n"
            "  [io] /R/I sch/io.kicad_sch p6\n"
            "    [amp again] /R/I/M amp.kicad_sch p7\n"
            "      [psu] /R/I/M/P sch/psu.kicad_sch p8\n");
  // Indices follow the dump's lines: 2 is the psu below left, and its parent is left at 1.
  EXPECT_EQ(h->instances[2].parent, 1u);
  EXPECT_EQ(h->instances[0].parent, SheetInstance::npos);
  EXPECT_EQ(h->instances[0].box, BBox{});
  // A position and a size turn into two corners: 10 + 20 = 30 on both axes.
  EXPECT_EQ(h->instances[1].box, (BBox{10, 10, 30, 30}));
  // Eight instances come from four files, since files are keyed by their resolved path and not by
  // how a box spells it.
  EXPECT_EQ(h->files.size(), 4u);
  EXPECT_TRUE(h->warnings.empty());
  EXPECT_EQ(kicad_plot_stem(*h, 0), "top");
  // Index 4 is the psu below right. The stem is the root's file name without its extension, then
  // each sheet name down the path, joined by dashes.
  EXPECT_EQ(kicad_plot_stem(*h, 4), "top-right-psu");
  EXPECT_EQ(kicad_plot_stem(*h, 7), "top-io-amp again-psu");
}

TEST(ReadHierarchy, NamesAndFilesWithEscapesParenthesesAndOldPropertyNames) {
  // C++ escaping lies on top of the file's own: the first name stands in the file as a \"(b\"
  // c/d\\e. Its lone parenthesis is inside quotes and must not count as nesting, or the boxes
  // after it would be lost.
  const std::string root =
      "(kicad_sch (uuid \"R\")\n"
      "  (sheet (uuid \"A\") (property \"Sheetname\" \"a \\\"(b\\\" c/d\\\\e\") (property \"Sheetfile\" \"x (1).kicad_sch\"))\n"
      "  (sheet (uuid \"B\") (property \"Sheet name\" \"old\") (property \"Sheet file\" \"y.kicad_sch\"))\n"
      "  (sheet (uuid \"C\") (property \"Sheetname\" \"n\\x41m\\101\") (property \"Sheetfile\" \"y.kicad_sch\")))\n";
  const auto h = read_hierarchy("root.kicad_sch", files_in_memory({{"root.kicad_sch", root},
                                                                    {"x (1).kicad_sch", "(kicad_sch)"},
                                                                    {"y.kicad_sch", "(kicad_sch)"}}));
  ASSERT_TRUE(h) << h.error().message;
  ASSERT_EQ(h->instances.size(), 4u);
  EXPECT_EQ(h->instances[1].name, "a \"(b\" c/d\\e");
  EXPECT_EQ(h->instances[1].file, "x (1).kicad_sch");
  EXPECT_EQ(h->instances[2].name, "old");
  EXPECT_EQ(h->instances[2].path, "/R/B");
  // kicad-cli turns both slashes of a sheet name into underscores.
  EXPECT_EQ(kicad_plot_stem(*h, 1), "root-a \"(b\" c_d_e");
  // Hex and octal escapes are bytes, as kicad-cli reads them: it draws this
  // sheet as root-nAmA.svg.
  EXPECT_EQ(h->instances[3].name, "nAmA");
  EXPECT_EQ(kicad_plot_stem(*h, 3), "root-nAmA");
}

TEST(ReadHierarchy, Errors) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    // Compared whole, so any change of wording in the reader has to be made here as well.
    std::string message;
    // The reason reported by the file reader, kept apart from the message. It is empty where the
    // hierarchy itself refuses the sheet.
    std::vector<std::string> causes;
  };
  // An unreadable file is named by its resolved path (sch/bank.kicad_sch), but one outside the
  // root's folder as the box writes it (../../x.kicad_sch). A cycle is listed from the file that
  // repeats, so top.kicad_sch is left out of a > sub/b > a.
  const std::vector<Case> cases = {
      {"root missing", {}, "read top.kicad_sch", {"no such file in the project"}},
      {"sub-sheet missing",
       {{"top.kicad_sch", schematic("R", {{"amp", "amp.kicad_sch", "A", {}}})}},
       "sheet \"amp\" in top.kicad_sch: cannot read amp.kicad_sch",
       {"no such file in the project"}},
      {"nested sub-sheet missing, named relative to the root's folder",
       {{"top.kicad_sch", schematic("R", {{"io", "sch/io.kicad_sch", "A", {}}})},
        {"sch/io.kicad_sch", schematic("I", {{"bank", "bank.kicad_sch", "B", {}}})}},
       "sheet \"bank\" in sch/io.kicad_sch: cannot read sch/bank.kicad_sch",
       {"no such file in the project"}},
      {"sheet placing its own file",
       {{"top.kicad_sch", schematic("R", {{"me", "top.kicad_sch", "A", {}}})}},
       "sheet \"me\" in top.kicad_sch: top.kicad_sch contains itself (top.kicad_sch > top.kicad_sch)",
       {}},
      {"cycle through two files",
       {{"top.kicad_sch", schematic("R", {{"a", "a.kicad_sch", "A", {}}})},
        {"a.kicad_sch", schematic("X", {{"b", "sub/b.kicad_sch", "B", {}}})},
        {"sub/b.kicad_sch", schematic("Y", {{"back", "../a.kicad_sch", "C", {}}})}},
       "sheet \"back\" in sub/b.kicad_sch: a.kicad_sch contains itself "
       "(a.kicad_sch > sub/b.kicad_sch > a.kicad_sch)",
       {}},
      {"parent folder",
       {{"top.kicad_sch", schematic("R", {{"up", "../x.kicad_sch", "A", {}}})}},
       "sheet \"up\" in top.kicad_sch: ../x.kicad_sch lies outside the root's folder",
       {}},
      {"parent folder from a sub-folder",
       {{"top.kicad_sch", schematic("R", {{"s", "sch/s.kicad_sch", "A", {}}})},
        {"sch/s.kicad_sch", schematic("S", {{"up", "../../x.kicad_sch", "B", {}}})}},
       "sheet \"up\" in sch/s.kicad_sch: ../../x.kicad_sch lies outside the root's folder",
       {}},
      {"absolute path",
       {{"top.kicad_sch", schematic("R", {{"abs", "/etc/passwd", "A", {}}})}},
       "sheet \"abs\" in top.kicad_sch: /etc/passwd lies outside the root's folder",
       {}},
      {"no file",
       {{"top.kicad_sch", schematic("R", {{"empty", "", "A", {}}})}},
       "sheet \"empty\" in top.kicad_sch names no file",
       {}},
  };
  for (const auto& c : cases) {
    const auto h = read_hierarchy("top.kicad_sch", files_in_memory(c.files));
    // ASSERT and not EXPECT, because the error read below exists only in a failed result. It
    // leaves the whole test, so later cases are not run.
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().message, c.message) << c.name;
    EXPECT_EQ(h.error().causes, c.causes) << c.name;
  }
}

TEST(ReadHierarchy, PlaceholdersInsteadOfErrors) {
  const std::map<std::string, std::string> files = {
      {"top.kicad_sch", schematic("R", {{"gone", "gone.kicad_sch", "G", {{"/R", "2"}}},
                                        {"loop", "top.kicad_sch", "L", {}},
                                        {"up", "../x.kicad_sch", "U", {}},
                                        {"fine", "fine.kicad_sch", "F", {{"/R", "3"}}}})},
      {"fine.kicad_sch", schematic("F", {{"gone too", "gone.kicad_sch", "H", {}}})},
  };
  const auto h = read_hierarchy("top.kicad_sch", files_in_memory(files), {.placeholders = true});
  ASSERT_TRUE(h) << h.error().message;
  // A placeholder keeps its path, page and depth but is not entered, which is what ends the loop
  // through top.kicad_sch. The walk then goes on with the next box, so fine and its child still
  // appear.
  EXPECT_EQ(dump(*h),
            "[] /R top.kicad_sch p\n"
            "  [gone] /R/G gone.kicad_sch p2 PLACEHOLDER\n"
            "  [loop] /R/L top.kicad_sch p PLACEHOLDER\n"
            "  [up] /R/U ../x.kicad_sch p PLACEHOLDER\n"
            "  [fine] /R/F fine.kicad_sch p3\n"
            "    [gone too] /R/F/H gone.kicad_sch p PLACEHOLDER\n");
  // Warnings come in the order of the walk, and each one joins an error's message and its cause
  // with a colon.
  EXPECT_EQ(h->warnings,
            (std::vector<std::string>{
                "sheet \"gone\" in top.kicad_sch: cannot read gone.kicad_sch: no such file in the project",
                "sheet \"loop\" in top.kicad_sch: top.kicad_sch contains itself (top.kicad_sch > top.kicad_sch)",
                "sheet \"up\" in top.kicad_sch: ../x.kicad_sch lies outside the root's folder",
                "sheet \"gone too\" in fine.kicad_sch: cannot read gone.kicad_sch: no such file in the project"}));
  EXPECT_EQ(h->instances[1].problem, h->warnings[0]);
  // Two instances name gone.kicad_sch, yet a file that could not be read gets no entry, so code
  // that looks up an instance's file must expect a placeholder to have none.
  EXPECT_FALSE(h->files.contains("gone.kicad_sch"));
}

// Two instances that kicad-cli would draw under one file name are an error
// naming both sheets, with placeholders too.
TEST(ReadHierarchy, DrawingNamesThatCollide) {
  const std::string leaf = schematic("L", {});
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string message;
  };
  // The stems are compared over the whole tree, not just among siblings: "a-b" below top and "b"
  // below "a" both give top-a-b. Siblings get the longer message about duplicate names; sheets
  // with different parents are each named with their own file.
  const std::vector<Case> cases = {
      {"one name twice under one parent",
       {{"top.kicad_sch", schematic("R", {{"x", "a.kicad_sch", "A", {}}, {"x", "b.kicad_sch", "B", {}}})},
        {"a.kicad_sch", leaf},
        {"b.kicad_sch", leaf}},
       "sheets \"x\" and \"x\" in top.kicad_sch would both be drawn as top-x.svg: rename one of them "
       "(KiCad's own "
       "checker rejects duplicate sheet names under one parent)"},
      {"a slash beside an underscore",
       {{"top.kicad_sch", schematic("R", {{"p/q", "a.kicad_sch", "A", {}}, {"p_q", "a.kicad_sch", "B", {}}})},
        {"a.kicad_sch", leaf}},
       "sheets \"p/q\" and \"p_q\" in top.kicad_sch would both be drawn as top-p_q.svg: rename one of them "
       "(KiCad's "
       "own checker rejects duplicate sheet names under one parent)"},
      {"a dash in a name against a sheet one level down",
       {{"top.kicad_sch",
         schematic("R", {{"a-b", "a.kicad_sch", "A", {}}, {"a", "sch/b.kicad_sch", "B", {}}})},
        {"a.kicad_sch", leaf},
        {"sch/b.kicad_sch", schematic("S", {{"b", "../a.kicad_sch", "C", {}}})}},
       "sheet \"a-b\" in top.kicad_sch and sheet \"a/b\" in sch/b.kicad_sch would both be drawn as "
       "top-a-b.svg: "
       "rename one of them"},
  };
  for (const auto& c : cases) {
    // All files exist here, so the option has nothing to replace and the outcome must be the same
    // either way.
    for (const bool placeholders : {false, true}) {
      const auto h =
          read_hierarchy("top.kicad_sch", files_in_memory(c.files), {.placeholders = placeholders});
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().message, c.message) << c.name;
    }
  }
  // Sheets whose files are missing still get drawings of their own.
  const auto h =
      read_hierarchy("top.kicad_sch",
                     files_in_memory({{"top.kicad_sch", schematic("R", {{"x", "gone.kicad_sch", "A", {}},
                                                                        {"x", "gone.kicad_sch", "B", {}}})}}),
                     {.placeholders = true});
  // The missing files alone would be accepted with placeholders, so this failure can come only
  // from the two equal names.
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message.starts_with(
      "sheets \"x\" and \"x\" in top.kicad_sch would both be drawn as top-x.svg"))
      << h.error().message;
}

TEST(CopiedPath, UnderTheHighestFolderReached) {
  struct Case {
    // root_folder is the part of the root's path below the highest folder reached. Joining it with
    // file and resolving the dots gives copied: boards/design + ../../common/x.kicad_sch is
    // common/x.kicad_sch.
    std::string root_folder, file, copied;
  };
  const std::vector<Case> cases = {
      {"", "top.kicad_sch", "top.kicad_sch"},
      {"", "sch/a.kicad_sch", "sch/a.kicad_sch"},
      {"design", "top.kicad_sch", "design/top.kicad_sch"},
      {"design", "sch/a.kicad_sch", "design/sch/a.kicad_sch"},
      {"design", "../lib/x.kicad_sch", "lib/x.kicad_sch"},
      {"boards/design", "../../common/x.kicad_sch", "common/x.kicad_sch"},
      {"boards/design", "../x.kicad_sch", "boards/x.kicad_sch"},
  };
  for (const auto& c : cases) {
    Hierarchy h;
    h.root_folder = c.root_folder;
    EXPECT_EQ(copied_path(h, c.file), c.copied) << c.root_folder << " " << c.file;
  }
}

TEST(ReadHierarchy, InstanceCountIsBounded) {
  // Four small files, each placing the next ten times: 1 + 10 + 100 + 1000.
  std::map<std::string, std::string> files;
  for (int level = 0; level < 4; ++level) {
    std::vector<Box> boxes;
    // The test on level is part of the loop condition, so f3 gets no boxes and ends the tree.
    for (int i = 0; level < 3 && i < 10; ++i) {
      // The uuids u0 to u9 repeat in every file. Instances still differ, because a path strings
      // together the uuids of all levels.
      boxes.push_back({"s" + std::to_string(i), "f" + std::to_string(level + 1) + ".kicad_sch",
                       "u" + std::to_string(i), {}});
    }
    files["f" + std::to_string(level) + ".kicad_sch"] = schematic("r" + std::to_string(level), boxes);
  }
  // The limit itself is allowed: 1111 instances pass with a limit of 1111 and fail below with
  // 1110.
  const auto all = read_hierarchy("f0.kicad_sch", files_in_memory(files), {.max_instances = 1111});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->instances.size(), 1111u);
  // The number of files stays at four while the instances grow tenfold per level, so a limit on
  // files or a check for cycles would not stop such a tree.
  EXPECT_EQ(all->files.size(), 4u);
  const auto bounded = read_hierarchy("f0.kicad_sch", files_in_memory(files), {.max_instances = 1110});
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message, "more than 1110 sheet instances");
}

TEST(ReadHierarchy, TextsThatAreNotSchematics) {
  // Nothing to follow in an empty file, stray parentheses, a head at the
  // very end, or a sheet box after the schematic's closing parenthesis; a
  // truncated file's complete sheet boxes still count.
  const std::string two = schematic("R", {{"a", "a.kicad_sch", "A", {}}, {"b", "b.kicad_sch", "B", {}}});
  struct Case {
    std::string text;
    // Counts the root, so 1 means that no box was followed.
    std::size_t instances;
  };
  // The last text is cut where its second box begins, which also drops the closing parenthesis.
  // Box a is complete and counts, giving 2. b.kicad_sch is not supplied below, so following box b
  // would fail the read.
  const std::vector<Case> cases = {
      {"", 1}, {")))(((", 1}, {"(kicad_sch (sheet", 1}, {schematic("R", {{"a", "a.kicad_sch", "A", {}}}), 2},
      {"(kicad_sch (uuid \"R\") ) ) (sheet (uuid \"X\") (property \"Sheetfile\" \"a.kicad_sch\"))", 1},
      {two.substr(0, two.rfind("\t(sheet")), 2},
  };
  for (const auto& c : cases) {
    // a.kicad_sch is empty, which is enough for a sheet without children.
    const auto h = read_hierarchy("top.kicad_sch", files_in_memory({{"top.kicad_sch", c.text}, {"a.kicad_sch", ""}}));
    ASSERT_TRUE(h) << c.text;
    EXPECT_EQ(h->instances.size(), c.instances) << c.text;
  }
}

// ---- files on disk -----------------------------------------------------------

TEST(FilesInFolder, ReadsAndExplains) {
  // The process id keeps test runs that overlap from sharing a folder.
  const auto dir = std::filesystem::temp_directory_path() / ("hierarchy_test_" + std::to_string(::getpid()));
  // A folder with a schematic's name, to reach the case where the path exists but cannot be read
  // as a file.
  std::filesystem::create_directories(dir / "sub" / "folder.kicad_sch");
  // The unnamed stream is closed at the end of the statement, so the text is on disk before
  // anything reads it.
  std::ofstream(dir / "sub" / "s.kicad_sch") << "(kicad_sch)";
  const auto read = files_in_folder(dir);
  // If the read fails, "?" makes the comparison fail with a clear difference instead of using a
  // value that is not there.
  EXPECT_EQ(read("sub/s.kicad_sch").value_or("?"), "(kicad_sch)");
  EXPECT_EQ(read("none.kicad_sch").error().message, "No such file or directory");
  EXPECT_EQ(read("sub/folder.kicad_sch").error().message, "Is a directory");
  // "(kicad_sch)" has 11 characters, and growing the file to 12 adds a zero byte.
  std::filesystem::resize_file(dir / "sub" / "s.kicad_sch", 12);  // one byte over the limit below
  EXPECT_EQ(files_in_folder(dir, 11)("sub/s.kicad_sch").error().message,
            "the file is 12 bytes, more than the limit of 11 bytes");
  // A file exactly as large as the limit is still read, and the added zero byte counts in its
  // size.
  EXPECT_EQ(files_in_folder(dir, 12)("sub/s.kicad_sch").value_or("?").size(), 12u);
  std::ofstream(dir / "top.kicad_sch") << schematic("R", {{"dir", "sub/folder.kicad_sch", "D", {}}});
  const auto h = read_hierarchy_file(dir / "top.kicad_sch");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "sheet \"dir\" in top.kicad_sch: cannot read sub/folder.kicad_sch");
  EXPECT_EQ(h.error().causes, std::vector<std::string>{"Is a directory"});
  std::filesystem::remove_all(dir);
}

// On disk a sheet's file is followed to its real path: a link that leads out
// of the root's folder is refused like a path outside and its target never
// read; a path or link that leaves and comes back in is followed.
TEST(ReadHierarchyFile, OnlyFilesWhoseRealPathLiesInsideTheRootsFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("hierarchy_links_" + std::to_string(::getpid()));
  // A failed ASSERT returns before the clean-up at the end. Links left by such a run under the
  // same process id would make create_symlink throw.
  fs::remove_all(dir);
  fs::create_directories(dir / "outside" / "folder");
  fs::create_directories(dir / "design" / "sch");
  // Its text is valid, so if the reader did follow a link to it, the sheet would load and the
  // refusal expected below would fail.
  const std::string secret = schematic("SECRET", {});
  std::ofstream(dir / "outside" / "private.kicad_sch") << secret;
  std::ofstream(dir / "outside" / "folder" / "x.kicad_sch") << secret;
  std::ofstream(dir / "outside" / "root.kicad_sch") << schematic("OR", {});
  std::ofstream(dir / "design" / "sub.kicad_sch") << schematic("S", {});
  // A relative link target is resolved from the folder holding the link, here design, so
  // ../outside is the folder beside it.
  fs::create_symlink("../outside/private.kicad_sch", dir / "design" / "leak.kicad_sch");
  fs::create_symlink("../outside/folder", dir / "design" / "linked");
  // The target's text climbs out of design and returns to it. Judging the link by its leading ".."
  // instead of its real path would refuse it wrongly.
  fs::create_symlink("../design/sub.kicad_sch", dir / "design" / "back.kicad_sch");
  // canonical resolves links in the temporary folder's own path, so the target is written as a
  // real absolute path.
  fs::create_symlink(fs::canonical(dir) / "design" / "sub.kicad_sch", dir / "design" / "absolute.kicad_sch");
  fs::create_symlink("../outside/root.kicad_sch", dir / "design" / "linked-root.kicad_sch");
  // From sch the first ".." reaches design and the second the folder above it, before the path
  // comes back down.
  std::ofstream(dir / "design" / "sch" / "io.kicad_sch")
      << schematic("I", {{"s", "../../design/sub.kicad_sch", "T", {}}});

  struct Case {
    // Goes into the box's Sheetfile property as it stands.
    std::string written;
    std::string file;         // the instance's file; "" when refused
    std::string root_folder;  // Hierarchy::root_folder
  };
  // root_folder depends on the written path, not on where links lead: back.kicad_sch never climbs
  // and leaves it empty, while ../design/sub.kicad_sch climbs one level and makes it "design". An
  // accepted link keeps its own name as the file, but dots in a path are resolved away.
  const std::vector<Case> cases = {
      {"leak.kicad_sch", "", ""},
      {"linked/x.kicad_sch", "", ""},
      // A placeholder whose path climbs still takes the copy up as high:
      // there the path leads to nothing instead of out of the copy.
      {"../outside/private.kicad_sch", "", "design"},
      {"../design/linked/x.kicad_sch", "", "design"},
      {"../outside/missing.kicad_sch", "", "design"},
      {"back.kicad_sch", "back.kicad_sch", ""},
      {"absolute.kicad_sch", "absolute.kicad_sch", ""},
      {"../design/sub.kicad_sch", "sub.kicad_sch", "design"},
      {"sch/../../design/sub.kicad_sch", "sub.kicad_sch", "design"},
  };
  for (const auto& c : cases) {
    // Only the root is rewritten for each case; the links and the other files stay as they were
    // set up.
    std::ofstream(dir / "design" / "top.kicad_sch", std::ios::trunc)
        << schematic("R", {{"s", c.written, "A", {}}});
    const auto h = read_hierarchy_file(dir / "design" / "top.kicad_sch");
    if (c.file.empty()) {
      ASSERT_FALSE(h) << c.written;
      EXPECT_EQ(h.error().message,
                "sheet \"s\" in top.kicad_sch: " + c.written + " lies outside the root's folder");
      const auto placeholder = read_hierarchy_file(dir / "design" / "top.kicad_sch", {.placeholders = true});
      ASSERT_TRUE(placeholder) << c.written;
      EXPECT_TRUE(placeholder->instances[1].placeholder) << c.written;
      // The one entry is top.kicad_sch, so no text from outside was kept.
      EXPECT_EQ(placeholder->files.size(), 1u) << c.written;
      EXPECT_EQ(placeholder->root_folder, c.root_folder) << c.written;
      continue;
    }
    ASSERT_TRUE(h) << c.written << ": " << h.error().message;
    ASSERT_EQ(h->instances.size(), 2u);
    EXPECT_EQ(h->instances[1].file, c.file) << c.written;
    EXPECT_EQ(h->root_folder, c.root_folder) << c.written;
    EXPECT_EQ(kicad_plot_stem(*h, 1), "top-s");
  }
  // A path that climbs and comes back from a sub-folder.
  std::ofstream(dir / "design" / "top.kicad_sch", std::ios::trunc)
      << schematic("R", {{"io", "sch/io.kicad_sch", "A", {}}});
  auto h = read_hierarchy_file(dir / "design" / "top.kicad_sch");
  ASSERT_TRUE(h) << h.error().message;
  // The sheet two levels down is reported relative to the root's folder as sub.kicad_sch, without
  // the climb its box spells out.
  EXPECT_EQ(dump(*h),
            "[] /R top.kicad_sch p\n  [io] /R/A sch/io.kicad_sch p\n    [s] /R/A/T sub.kicad_sch p\n");
  EXPECT_EQ(h->root_folder, "design");
  // The root is the file the user named, wherever it lies.
  h = read_hierarchy_file(dir / "design" / "linked-root.kicad_sch");
  ASSERT_TRUE(h) << h.error().message;
  // "OR" is the uuid of outside/root.kicad_sch, which shows that the link was followed and its
  // target read.
  EXPECT_EQ(h->instances[0].path, "/OR");
  // The reader alone refuses the same files.
  const auto read = files_in_folder(dir / "design");
  // The flag sets a refused file apart from one that is merely missing, as none.kicad_sch below
  // is.
  EXPECT_TRUE(read("leak.kicad_sch").error().outside);
  EXPECT_TRUE(read("linked/x.kicad_sch").error().outside);
  EXPECT_FALSE(read("none.kicad_sch").error().outside);
  EXPECT_EQ(read("back.kicad_sch").value_or("?"), schematic("S", {}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quor
