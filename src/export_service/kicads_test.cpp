// Which KiCad answers a design: the format a sheet states, and the choice
// among installations, with the refusal a client sees.
#include "export_service/kicads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor {
namespace {

// No row closes its outer bracket: sheet_format searches text and must take what it can from an
// incomplete sheet. The major is checked apart from the string it derives from.
TEST(SheetFormat, ReadsTheHead) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t version;
    std::string generator_version;
    int major;
  };
  // In the cut-short row nothing follows "(version", so no token is found and the version stays 0.
  // The last row puts its version behind 5000 spaces, past the 4096 characters that are searched.
  // The kicad_pcb row states both fields and must still give neither.
  const std::vector<Case> cases = {
      {"KiCad 10",
       "(kicad_sch\n\t(version 20260101)\n\t(generator \"eeschema\")\n\t(generator_version \"10.0\")\n",
       20260101, "10.0", 10},
      {"KiCad 9 on one line",
       "(kicad_sch (version 20250114) (generator \"eeschema\") (generator_version \"9.0\")", 20250114, "9.0",
       9},
      {"KiCad 6: no generator version", "(kicad_sch (version 20211123) (generator eeschema)", 20211123, "",
       0},
      {"cut short", "(kicad_sch (version", 0, "", 0},
      {"not a sheet", "(kicad_pcb (version 20240108) (generator_version \"9.0\")", 0, "", 0},
      {"a longer token is not the version", "(kicad_sch (versions 3) (version 20231120)", 20231120, "", 0},
      {"far beyond the head", "(kicad_sch (uuid x)" + std::string(5000, ' ') + "(version 20250114)", 0, "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SheetFormat f = sheet_format(c.text);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.generator_version, c.generator_version);
    EXPECT_EQ(f.generator_major(), c.major);
  }
}

// std::stoi stops at the first dot, so "10.0.7" gives major 10; a version without a leading number
// would throw. The roots need not exist, as choose_kicad opens no files.
KnownKicad kicad(const std::string& version, const std::string& root = "") {
  return {{"kicad-cli", root}, version, std::stoi(version)};
}

// With no generator the major is 0, so the choice rests on the format alone.
PostedSheet sheet(const std::string& name, std::int64_t version, const std::string& generator = "") {
  return {name, {version, generator}};
}

TEST(ChooseKicad, TheKicadThatSavedItElseTheOldestThatReadsIt) {
  const std::vector<KnownKicad> both = {kicad("9.0.8"), kicad("10.0.7", "/r/10")};
  // Holds the same two as both in the other order, so that a choice made by position alone gives a
  // wrong index.
  const std::vector<KnownKicad> ten_first = {kicad("10.0.7", "/r/10"), kicad("9.0.8")};
  const std::vector<KnownKicad> only_ten = {kicad("10.0.7", "/r/10")};
  // Major 1 has no entry in newest_format, so this one reads every format and also switches off
  // the check for a major that is too new.
  const std::vector<KnownKicad> stand_in = {kicad("1.2.3")};
  struct Case {
    const char* name;
    const std::vector<KnownKicad>* kicads;
    std::vector<PostedSheet> sheets;
    std::size_t chosen;
  };
  // In the sub-sheet row the newest format, 20250610, and the newest major, 10, both come from
  // b.kicad_sch, so index 1 is chosen. A sheet in format 0 has no major to match and is read by
  // both, which leaves the lower major, 9, at index 0.
  const std::vector<Case> cases = {
      {"KiCad 9 design", &both, {sheet("a.kicad_sch", 20250114, "9.0")}, 0},
      {"KiCad 9 design, 10 listed first", &ten_first, {sheet("a.kicad_sch", 20250114, "9.0")}, 1},
      {"KiCad 10 design", &both, {sheet("a.kicad_sch", 20260101, "10.0")}, 1},
      {"KiCad 8 design: the oldest that reads it", &ten_first, {sheet("a.kicad_sch", 20231120, "8.0")}, 1},
      {"KiCad 6 design without a generator version", &both, {sheet("a.kicad_sch", 20211123)}, 0},
      {"root saved by 10, a sub-sheet left from 9",
       &both,
       {sheet("a.kicad_sch", 20250114, "9.0"), sheet("b.kicad_sch", 20250610, "10.0")},
       1},
      {"9's version name on a format only 10 reads", &both, {sheet("a.kicad_sch", 20250901, "9.0")}, 1},
      {"KiCad 9 design where only 10 is installed", &only_ten, {sheet("a.kicad_sch", 20250114, "9.0")}, 0},
      {"no sheet states a format", &both, {sheet("a.kicad_sch", 0)}, 0},
      {"a KiCad this table does not know reads anything",
       &stand_in,
       {sheet("a.kicad_sch", 20260306, "10.0")},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = choose_kicad(*c.kicads, c.sheets);
    // Ends the whole test at the first refusal, before *chosen is read from a result that holds an
    // error.
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_EQ(*chosen, c.chosen);
  }
}

TEST(ChooseKicad, RefusesWhatNothingInstalledReadsAndSaysWhatToInstall) {
  const std::vector<KnownKicad> nine = {kicad("9.0.8")};
  const std::vector<KnownKicad> both = {kicad("9.0.8"), kicad("10.0.7", "/r/10")};
  struct Case {
    const char* name;
    const std::vector<KnownKicad>* kicads;
    std::vector<PostedSheet> sheets;
    // Compared in full, so a change to the wording in choose_kicad must be made here too.
    std::string message;
  };
  // The first row is refused by major, 10 against an installed 9, and names the sub-sheet that
  // stated it. The second states no major, and 20270101 is past 10's 20260306, so 11 is advised.
  // In the third 10 reads the format, and only the major 11 causes the refusal.
  const std::vector<Case> cases = {
      {"KiCad 10 design, only 9 installed",
       &nine,
       {sheet("top.kicad_sch", 20250114, "9.0"), sheet("sub/amp.kicad_sch", 20260101, "10.0")},
       "sub/amp.kicad_sch was saved by KiCad 10.0 in file format 20260101, newer than every KiCad this "
       "service "
       "has (kicad-cli 9.0.8 reads formats up to 20250114): install KiCad 10 or later for the export service "
       "(scripts/setup.sh installs KiCad 10)"},
      {"a format newer than KiCad 10's, no version named",
       &both,
       {sheet("x.kicad_sch", 20270101)},
       "x.kicad_sch was saved in file format 20270101, newer than every KiCad this service has (kicad-cli "
       "9.0.8 "
       "reads formats up to 20250114; kicad-cli 10.0.7 in /r/10 reads formats up to 20260306): install KiCad "
       "11 or later "
       "for the export service (scripts/setup.sh installs KiCad 10)"},
      {"a newer major in a format 10 reads",
       &both,
       {sheet("x.kicad_sch", 20260306, "11.0")},
       "x.kicad_sch was saved by KiCad 11.0 in file format 20260306, newer than every KiCad this service has "
       "(kicad-cli 9.0.8 reads formats up to 20250114; kicad-cli 10.0.7 in /r/10 reads formats up to "
       "20260306): install "
       "KiCad 11 or later for the export service (scripts/setup.sh installs KiCad 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = choose_kicad(*c.kicads, c.sheets);
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error(), c.message);
  }
}

}  // namespace
}  // namespace quor
