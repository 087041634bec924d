// The lookup is tested against real child processes: each test writes small
// shell scripts named quor-jlcpcb / quor-wiki into a temporary folder and
// puts that folder first on PATH.
#include "enrich/enrich.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const EnrichLimits kQuick{milliseconds(5000), milliseconds(5000)};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets (or unsets) an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary folder of stand-in tools, first on PATH while it lives.
class ToolDir {
 public:
  ToolDir() : folder_("quor-enrich"), dir_(folder_.path) {
    path_.emplace("PATH", dir_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  }
  ToolDir(const ToolDir&) = delete;
  ToolDir& operator=(const ToolDir&) = delete;
  ~ToolDir() { path_.reset(); }

  const fs::path& dir() const { return dir_; }

  // A /bin/sh script `name` with `body`; $D is the folder. Every run first
  // appends its arguments (one per line, then "--") to the file calls-NAME.
  void script(const std::string& name, const std::string& body) const {
    const fs::path file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\nD='" << dir_.string() << "'\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$D/calls-" << name << "\"\n"
                        << "echo -- >> \"$D/calls-" << name << "\"\n"
                        << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }

  // A script that prints `answer` verbatim and exits with `status`.
  void answer(const std::string& name, const std::string& text, int status = 0) const {
    script(name, "cat <<'QUOR_END'\n" + text + "\nQUOR_END\nexit " + std::to_string(status));
  }

  // The arguments of every run of `name`, each run ending in "--".
  std::string calls(const std::string& name) const { return read_file(dir_ / ("calls-" + name)); }

 private:
  testing::TempDir folder_;
  const fs::path& dir_;
  std::optional<EnvGuard> path_;
};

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

TEST(UnicodeLower, KnownPairs) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"NE555P", "ne555p"},
      {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C\xC3\x9F",
       "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB5\xC3\xBC\xC3\x9F"},                      // ÀÉÎÕÜß
      {"\xC5\xB8", "\xC3\xBF"},                                                  // Ÿ -> ÿ (leaves Latin-1)
      {"\xC4\x80\xC4\x82\xC5\x81\xC5\xBD", "\xC4\x81\xC4\x83\xC5\x82\xC5\xBE"},  // ĀĂŁŽ
      {"\xC4\xB0", "i\xCC\x87"},  // İ -> i + combining dot above
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος (final sigma)
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ -> σα (not final)
      {"\xCE\xA3", "\xCF\x83"},                                                  // Σ alone -> σ
      {"A\xCE\xA3'", "a\xCF\x82'"},  // apostrophe after it is skipped
      {"A\xCE\xA3"
       "1",
       "a\xCF\x82"
       "1"},  // a digit is not a letter
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xD0\x80",
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x90"},  // ПРИВЕТ Ѐ
      {"\xE2\x84\xA6\xE2\x84\xAA", "\xCF\x89k"},                      // Ohm and Kelvin signs
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                               // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                       // Deseret
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                   // capital sharp s
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(ParseToolJson, Cases) {
  struct Case {
    const char* text;
    const char* expected;  // compact dump, or nullptr for nothing
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"searching...\n{\"a\":[1,2]}\n", R"({"a":[1,2]})"},
      {"x [1,2] \n\t ", "[1,2]"},
      {"{\"a\":1}\nDone.", nullptr},
      {"{} {}", nullptr},
      {"no json here", nullptr},
      {"", nullptr},
      {"{\"a\":", nullptr},
      {"{\"a\":1.5e400}", nullptr},  // out of range, not a parse error
      {"[1] // comment", nullptr},
      {"[info] starting\n{\"a\":1}", nullptr},  // the first bracket starts the value
  };
  for (const auto& c : cases) {
    const auto got = parse_tool_json(c.text);
    if (c.expected) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->dump(), c.expected);
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(RunTool, OutputAndStatus) {
  ToolDir tools;
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"echo hello; echo noise >&2", "hello\n"},
      {"echo partial; exit 1", std::nullopt},
      {"echo partial; kill -9 $$", std::nullopt},
      {"printf 'a\\377b'",
       "a\xEF\xBF\xBD"
       "b"},
      {"cat; echo end", "end\n"},  // standard input is empty, not the test's
      {"echo \"$QUOR_ENRICH_TEST_VAR\"", "inherited\n"},
      {"printf '%s|' \"$#\" \"$@\"", "3|one|two words||"},
      // Both pipes are drained while the program runs: 1 MiB on each.
      {"head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero | tr '\\0' x; exit 0",
       std::string(1 << 20, 'x')},
  };
  EnvGuard var("QUOR_ENRICH_TEST_VAR", "inherited");
  for (const auto& c : cases) {
    tools.script("t", c.body);
    EXPECT_EQ(run_tool("t", {"one", "two words", ""}, milliseconds(10000)), c.expected) << c.body;
  }
  tools.script("t", "pwd");
  EXPECT_EQ(run_tool("t", {}, milliseconds(10000)), fs::current_path().string() + "\n");
  EXPECT_EQ(run_tool("quor-no-such-tool-here", {}, milliseconds(10000)), std::nullopt);
}

// A run past its limit is stopped with everything it started: the call
// returns at the deadline, and neither the program nor its child finishes
// (neither leaves its marker).
TEST(RunTool, KilledAtDeadline) {
  ToolDir tools;
  tools.script("sleeper", "(sleep 1; touch \"$D/child-done\") & sleep 1; touch \"$D/done\"; echo late");
  const auto start = Clock::now();
  const auto run = run_tool_bounded("sleeper", {}, milliseconds(300));
  EXPECT_EQ(run.out, std::nullopt);
  EXPECT_TRUE(run.cut_short);
  EXPECT_LT(Clock::now() - start, milliseconds(900));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_FALSE(fs::exists(tools.dir() / "done"));
  EXPECT_FALSE(fs::exists(tools.dir() / "child-done"));
}

// How runs end: only a run that was stopped or could not start is cut short.
TEST(RunTool, CutShort) {
  ToolDir tools;
  struct Case {
    const char* body;
    bool answered;
    bool cut_short;
  };
  const Case cases[] = {
      {"echo '{}'", true, false},
      {"exit 3", false, false},
      {"kill -9 $$", false, false},
      {"head -c 2000 /dev/zero", false, true},  // output over the limit below
      {"sleep 5", false, true},
  };
  EnrichLimits bounds;
  bounds.max_output = 1000;
  for (const auto& c : cases) {
    tools.script("t", c.body);
    const auto run = run_tool_bounded("t", {}, milliseconds(500), bounds);
    EXPECT_EQ(run.out.has_value(), c.answered) << c.body;
    EXPECT_EQ(run.cut_short, c.cut_short) << c.body;
  }
  EXPECT_TRUE(run_tool_bounded("quor-no-such-tool-here", {}, milliseconds(500)).cut_short);
}

// A tool printing 1 GB is stopped at the 4 MiB limit: the lookup stays small
// and finds nothing from it.
TEST(EnrichPart, HugeToolOutput) {
  ToolDir tools;
  tools.script("quor-jlcpcb", "printf '{\"components\":[{\"stock\":1,\"x\":\"'; head -c 1073741824 /dev/zero | tr '\\0' x");
  tools.answer("quor-wiki", R"({"data":{"results":[]}})");
  const auto start = Clock::now();
  const auto outcome = enrich_lookup("", "C1", kQuick);
  EXPECT_EQ(outcome.text, kNoData);
  EXPECT_TRUE(outcome.cut_short);
  EXPECT_LT(Clock::now() - start, milliseconds(4000));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak resident set in KiB";
}

// A value with a NUL byte reaches no tool.
TEST(EnrichPart, NulInValue) {
  ToolDir tools;
  tools.answer("quor-wiki", R"({"data":{"results":[{"title":"abc","slug":"s"}]}})");
  EXPECT_EQ(enrich_part(std::string_view("abc\0def", 7), "", kQuick), kNoData);
  EXPECT_FALSE(fs::exists(tools.dir() / "calls-quor-wiki"));
}

// `text` with "@wiki/" replaced by the wiki base URL.
std::string wiki_links(std::string text) {
  for (auto at = text.find("@wiki/"); at != std::string::npos; at = text.find("@wiki/", at)) {
    text.replace(at, 6, wiki_base_url());
    at += wiki_base_url().size();
  }
  return text;
}

// One catalogue component with every field, for the cases below.
std::string catalogue(const std::string& fields) { return R"({"components":[{)" + fields + "}]}"; }
std::string wiki(const std::string& results) { return R"({"data":{"results":[)" + results + "]}}"; }

TEST(EnrichPart, Results) {
  struct Case {
    const char* name;
    std::optional<std::string> catalogue;  // quor-jlcpcb's output; nullopt: tool missing
    std::optional<std::string> wiki;       // quor-wiki's output; nullopt: tool missing
    const char* mpn;
    const char* lcsc;
    std::string expected;
    int catalogue_status = 0;
  };
  const std::string page = R"({"title":"NE555","owner":"ti","slug":"ne555","vouch_count":4})";
  const std::string full =
      R"("stock":120,"unit_price_usd":0.12345678,"is_basic":false,"is_preferred":true,"popularity":9,)"
      R"("jlcpcb_url":"https://jlc.example/C1","mfr":"NE555P","manufacturer":"Texas Instruments")";
  const Case cases[] = {
      {"everything", catalogue(full), wiki(page), "555", "C46749",
       R"({"jlc_url":"https://jlc.example/C1","mfr":"Texas Instruments","mpn":"NE555P","popularity":9,)"
       R"("price":"$0.1235","stock":120,"tier":"Preferred","wiki_url":"@wiki/ti/ne555"})"},
      // Tier.
      {"basic wins", catalogue(R"("is_basic":true,"is_preferred":true)"), std::nullopt, "", "C1",
       R"({"tier":"Basic"})"},
      {"no usable fields", catalogue(R"("is_basic":"true","is_preferred":1,"stock":"5")"), std::nullopt, "",
       "C1", R"({"tier":"Extended"})"},
      {"empty component", catalogue(""), std::nullopt, "", "C1", R"({"tier":"Extended"})"},
      // Price.
      {"price 0.0123", catalogue(R"("unit_price_usd":0.0123)"), std::nullopt, "", "C1",
       R"({"price":"$0.0123","tier":"Extended"})"},
      {"price 2", catalogue(R"("unit_price_usd":2)"), std::nullopt, "", "C1",
       R"({"price":"$2.0000","tier":"Extended"})"},
      {"price -0.5", catalogue(R"("unit_price_usd":-0.5)"), std::nullopt, "", "C1",
       R"({"price":"$-0.5000","tier":"Extended"})"},
      {"price 1.5", catalogue(R"("unit_price_usd":1.5)"), std::nullopt, "", "C1",
       R"({"price":"$1.5000","tier":"Extended"})"},
      {"price 1e3", catalogue(R"("unit_price_usd":1e3)"), std::nullopt, "", "C1",
       R"({"price":"$1000.0000","tier":"Extended"})"},
      // 0.00015 is slightly below its decimal text as a double: rounds down.
      {"price rounded from the double", catalogue(R"("unit_price_usd":0.00015)"), std::nullopt, "", "C1",
       R"({"price":"$0.0001","tier":"Extended"})"},
      {"price as a string", catalogue(R"("unit_price_usd":"1.5")"), std::nullopt, "", "C1",
       R"({"tier":"Extended"})"},
      // Price breaks: by quantity, each with a whole minimum quantity and a number.
      {"price breaks",
       catalogue(R"("price_breaks":[{"min_qty":100,"price":0.0007},{"min_qty":1,"price":0.0011},)"
                 R"({"min_qty":0,"price":1},{"min_qty":5,"price":"1"},{"min_qty":2.5,"price":1},7])"),
       std::nullopt, "", "C1",
       R"({"breaks":[{"price":"$0.0011","qty":1},{"price":"$0.0007","qty":100}],"tier":"Extended"})"},
      {"no usable breaks", catalogue(R"("price_breaks":[{"min_qty":0,"price":1}])"), std::nullopt, "", "C1",
       R"({"tier":"Extended"})"},
      // Integers.
      {"stock 120.0", catalogue(R"("stock":120.0)"), std::nullopt, "", "C1", R"({"tier":"Extended"})"},
      {"stock -3", catalogue(R"("stock":-3)"), std::nullopt, "", "C1", R"({"stock":-3,"tier":"Extended"})"},
      {"stock 1e3", catalogue(R"("stock":1e3)"), std::nullopt, "", "C1", R"({"tier":"Extended"})"},
      {"stock above int64", catalogue(R"("stock":9223372036854775808)"), std::nullopt, "", "C1",
       R"({"tier":"Extended"})"},
      {"stock int64 max", catalogue(R"("stock":9223372036854775807)"), std::nullopt, "", "C1",
       R"({"stock":9223372036854775807,"tier":"Extended"})"},
      // Catalogue part number and wiki query.
      {"empty mfr: mpn input is the query", catalogue(R"("mfr":"","stock":1)"), wiki(page), "NE555", "C1",
       R"({"popularity":4,"stock":1,"tier":"Extended","wiki_url":"@wiki/ti/ne555"})"},
      {"mfr not a string", catalogue(R"("mfr":555)"), wiki(page), "NE555", "C1",
       R"({"popularity":4,"tier":"Extended","wiki_url":"@wiki/ti/ne555"})"},
      {"short query: no wiki", catalogue(R"("mfr":"R1")"), wiki(page), "NE555", "C1",
       R"({"mpn":"R1","tier":"Extended"})"},
      {"key order", catalogue(R"("stock":5,"mfr":"XYZ")"), wiki("{}"), "", "C1",
       R"({"mpn":"XYZ","stock":5,"tier":"Extended"})"},
      // Wiki matching.
      {"query contains title; two-byte title skipped", std::nullopt,
       wiki(R"({"title":"E5","slug":"e5","owner":"x"},{"title":"ne555","owner":"o","slug":"s"})"), "NE555P",
       "", R"({"popularity":0,"wiki_url":"@wiki/o/s"})"},
      {"title contains query; first match only", std::nullopt,
       wiki(R"({"title":"Other"},{"title":"LM358 dual op-amp","owner":"a","slug":"first"},)"
            R"({"title":"lm358","owner":"b","slug":"second"})"),
       "lm358", "", R"({"popularity":0,"wiki_url":"@wiki/a/first"})"},
      {"no match", std::nullopt, wiki(R"({"title":"TL072","slug":"t"},{"slug":"untitled"})"), "LM358", "",
       std::string(kNoData)},
      {"greek title", std::nullopt,
       wiki(R"({"title":"\u03bf\u03b4\u03bf\u03c2","owner":"gr","slug":"odos","vouch_count":2})"),
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "", R"({"popularity":2,"wiki_url":"@wiki/gr/odos"})"},
      {"cyrillic query", std::nullopt, wiki(R"({"title":"КР1006ВИ1 таймер","owner":"ru","slug":"kr1006"})"),
       "\xD0\xBA\xD1\x80"
       "1006\xD0\xB2\xD0\xB8"
       "1",
       "", R"({"popularity":0,"wiki_url":"@wiki/ru/kr1006"})"},
      // Popularity and links from the wiki page.
      {"catalogue popularity kept", catalogue(R"("popularity":9,"mfr":"NE555P")"), wiki(page), "", "C1",
       R"({"mpn":"NE555P","popularity":9,"tier":"Extended","wiki_url":"@wiki/ti/ne555"})"},
      {"vouch_count not an integer", std::nullopt, wiki(R"({"title":"NE555","slug":"s","vouch_count":4.0})"),
       "NE555", "", R"({"popularity":0,"wiki_url":"@wiki//s"})"},
      {"empty slug", std::nullopt, wiki(R"({"title":"NE555","owner":"o","slug":"","vouch_count":7})"),
       "NE555", "", R"({"popularity":7})"},
      {"wiki data not an object", std::nullopt, R"({"data":[{"results":[]}]})", "NE555", "",
       std::string(kNoData)},
      // Unreadable or failed tool runs.
      {"log line before the answer", "fetching C1...\n" + catalogue(R"("stock":3)"), std::nullopt, "", "C1",
       R"({"stock":3,"tier":"Extended"})"},
      {"text after the answer", catalogue(R"("stock":3)") + "\ndone", std::nullopt, "", "C1",
       std::string(kNoData)},
      {"exit 1 after a valid answer", catalogue(R"("stock":3)"), std::nullopt, "", "C1", std::string(kNoData),
       1},
      {"catalogue missing", std::nullopt, wiki(page), "NE555", "C1",
       R"({"popularity":4,"wiki_url":"@wiki/ti/ne555"})"},
      {"no components", R"({"components":[]})", std::nullopt, "", "C1", std::string(kNoData)},
      {"components not an array", R"({"components":{"stock":1}})", std::nullopt, "", "C1",
       std::string(kNoData)},
      // Escaping: controls escaped (short forms where they exist), nothing else.
      {"escaping", catalogue(R"("manufacturer":"a\"b\\c\b\f\n\r\t\u0001\u001f/\u007f\u00e9\u2028")"),
       std::nullopt, "", "C1",
       "{\"mfr\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/"
       "\x7f\xC3\xA9\xE2\x80\xA8\",\"tier\":\"Extended\"}"},
  };
  for (const auto& c : cases) {
    ToolDir tools;
    if (c.catalogue) tools.answer("quor-jlcpcb", *c.catalogue, c.catalogue_status);
    if (c.wiki) tools.answer("quor-wiki", *c.wiki);
    EXPECT_EQ(enrich_part(c.mpn, c.lcsc, kQuick), wiki_links(c.expected)) << c.name;
  }
}

TEST(EnrichPart, ToolArguments) {
  ToolDir tools;
  EnrichLimits limits = kQuick;
  limits.catalogue_api = "http://127.0.0.1:9/api";
  tools.answer("quor-jlcpcb", catalogue(R"("mfr":"NE555P")"));
  tools.answer("quor-wiki", wiki(""));
  EXPECT_EQ(enrich_part("ignored", "C46749", limits), R"({"mpn":"NE555P","tier":"Extended"})");
  EXPECT_EQ(tools.calls("quor-jlcpcb"), "search\nC46749\n--limit\n1\n--api\nhttp://127.0.0.1:9/api\n--\n");
  EXPECT_EQ(tools.calls("quor-wiki"), "discover\nsearch\n--query=NE555P\n--limit\n5\n--json\n--\n");
}

// Lookups that must not start any tool answer at once.
TEST(EnrichPart, NoToolStarted) {
  struct Case {
    const char* mpn;
    const char* lcsc;
  };
  const Case cases[] = {{"R1", ""}, {"", ""}, {"10", "c2040"}, {"", "C"}, {"ab", "C12a"}, {"", " C1"}};
  for (const auto& c : cases) {
    ToolDir tools;
    tools.answer("quor-jlcpcb", catalogue(R"("stock":1)"));
    tools.answer("quor-wiki", wiki(R"({"title":"R1 resistor","slug":"r"})"));
    EXPECT_EQ(enrich_part(c.mpn, c.lcsc, kQuick), kNoData) << c.mpn << "/" << c.lcsc;
    EXPECT_FALSE(fs::exists(tools.dir() / "calls-quor-jlcpcb")) << c.lcsc;
    EXPECT_FALSE(fs::exists(tools.dir() / "calls-quor-wiki")) << c.mpn;
  }
}

TEST(EnrichPart, CatalogueApiBase) {
  struct Case {
    std::optional<std::string> env;
    std::string base;
  };
  const Case cases[] = {
      {std::nullopt, QUOR_DEFAULT_CATALOGUE_API},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
      {"", ""},
      {"http://bad\xFF", QUOR_DEFAULT_CATALOGUE_API},
  };
  for (const auto& c : cases) {
    ToolDir tools;
    EXPECT_EQ(catalogue_api_base(c.env ? c.env->c_str() : nullptr), c.base);
    // The stand-in reports its --api argument as the catalogue link.
    tools.script("quor-jlcpcb",
                 "while [ $# -gt 0 ]; do [ \"$1\" = --api ] && api=$2; shift; done\n"
                 "printf '{\"components\":[{\"jlcpcb_url\":\"%s\"}]}' \"$api\"");
    EnrichLimits limits = kQuick;
    if (c.env) limits.catalogue_api = catalogue_api_base(c.env->c_str());
    EXPECT_EQ(enrich_part("", "C1", limits), R"({"jlc_url":")" + c.base + R"(","tier":"Extended"})");
  }
}

// A catalogue tool past its limit: the wiki step starts at the deadline, the
// lookup ends long before the sleeper would have, and the sleeper is gone.
TEST(EnrichPart, CatalogueTimeLimit) {
  ToolDir tools;
  tools.script("quor-jlcpcb", "sleep 3; touch \"$D/done\"; echo '{\"components\":[{\"stock\":1}]}'");
  tools.answer("quor-wiki", wiki(R"({"title":"NE555","owner":"o","slug":"s","vouch_count":4})"));
  const auto start = Clock::now();
  EXPECT_EQ(enrich_part("NE555", "C1", {milliseconds(300), milliseconds(5000)}),
            wiki_links(R"({"popularity":4,"wiki_url":"@wiki/o/s"})"));
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  EXPECT_TRUE(fs::exists(tools.dir() / "calls-quor-wiki"));
  std::this_thread::sleep_for(milliseconds(3500));
  EXPECT_FALSE(fs::exists(tools.dir() / "done"));
}

// Lookups on many threads at once get their own answers, and none waits for
// a slow program started at the same time (a child holding another's pipe
// would make its reader wait for that child to end).
TEST(EnrichPart, ConcurrentLookups) {
  ToolDir tools;
  tools.script("quor-jlcpcb",
               "printf '{\"components\":[{\"mfr\":\"PART-%s\",\"stock\":%s}]}' \"$2\" \"${2#C}\"");
  tools.script("quor-wiki",
               "q=${3#--query=}; printf '{\"data\":{\"results\":[{\"title\":\"%s\",\"slug\":\"%s\"}]}}' \"$q\" \"$q\"");
  // The slow programs run until every lookup has ended.
  tools.script("slow", "while [ ! -e \"$D/release\" ]; do sleep 0.05; done; echo slow");

  constexpr int kLookups = 8;
  constexpr int kSlow = 3;
  std::vector<std::string> results(kLookups);
  std::vector<std::optional<std::string>> slow(kSlow);
  std::atomic<bool> go{false};
  std::vector<std::thread> slow_threads;
  std::vector<std::thread> lookups;
  for (int i = 0; i < kSlow; ++i) {
    slow_threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      slow[i] = run_tool("slow", {std::to_string(i)}, milliseconds(120000));
    });
  }
  for (int i = 0; i < kLookups; ++i) {
    lookups.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = enrich_part("", "C" + std::to_string(100 + i), kQuick);
    });
  }
  go = true;
  // A lookup that waited for a slow program would reach its time limit and
  // come back without the catalogue's answer.
  for (auto& t : lookups) t.join();
  std::ofstream(tools.dir() / "release").put('\n');
  for (auto& t : slow_threads) t.join();
  for (int i = 0; i < kLookups; ++i) {
    const std::string n = std::to_string(100 + i);
    EXPECT_EQ(results[i], wiki_links(R"({"mpn":"PART-C)" + n + R"(","popularity":0,"stock":)" + n +
                                     R"(,"tier":"Extended","wiki_url":"@wiki//PART-C)" + n + "\"}"));
  }
  for (const auto& s : slow) EXPECT_EQ(s, "slow\n");
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// The stand-in tools shipped in tools/stand-ins, run through the lookup.
TEST(StandIns, AnswerThroughTheLookup) {
  EnvGuard path("PATH", std::string(QUOR_STANDINS_DIR) + ":" + std::getenv("PATH"));
  EnvGuard parts("QUOR_STANDIN_PARTS", std::nullopt);
  EnvGuard delay("QUOR_STANDIN_DELAY_MS", std::nullopt);
  struct Case {
    const char* mpn;
    const char* lcsc;
    std::string expected;
  };
  const Case cases[] = {
      {"74HC125", "C5590",
       R"({"jlc_url":"https://jlcpcb.com/partdetail/C5590","mfr":"Nexperia","mpn":"74HC125D","popularity":37,)"
       R"("price":"$0.1342","stock":48210,"tier":"Preferred","wiki_url":"@wiki/logic/74hc125-quad-buffer"})"},
      {"7805", "C58069",
       R"({"jlc_url":"https://jlcpcb.com/partdetail/C58069","mfr":"STMicroelectronics","mpn":"L7805CV",)"
       R"("popularity":21,"price":"$0.2167","stock":310,"tier":"Extended","wiki_url":"@wiki/power/7805-regulator"})"},
      {"BC237", "", R"({"popularity":0,"wiki_url":"@wiki/discretes/bc237-npn"})"},
      {"74LS125", "", R"({"popularity":1})"},
      {"XYZ123", "C1", std::string(kNoData)},
      {"-VAA", "", R"({"popularity":2,"wiki_url":"@wiki/power/negative-analog-supply"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(enrich_part(c.mpn, c.lcsc, kQuick), wiki_links(c.expected)) << c.mpn;
}

TEST(StandIns, PartsFileAndDelay) {
  EnvGuard path("PATH", std::string(QUOR_STANDINS_DIR) + ":" + std::getenv("PATH"));
  ToolDir scratch;
  const fs::path file = scratch.dir() / "parts.json";
  std::ofstream(file) << R"({"catalogue":{"C7":{"stock":7,"mfr":""}},"wiki":[]})";
  EnvGuard parts("QUOR_STANDIN_PARTS", file.string());
  {
    EnvGuard delay("QUOR_STANDIN_DELAY_MS", std::nullopt);
    EXPECT_EQ(enrich_part("", "C7", kQuick), R"({"stock":7,"tier":"Extended"})");
  }
  EnvGuard delay("QUOR_STANDIN_DELAY_MS", "1500");
  const auto start = Clock::now();
  EXPECT_EQ(enrich_part("", "C7", {milliseconds(300), milliseconds(300)}), kNoData);
  EXPECT_LT(Clock::now() - start, milliseconds(1200));
}

}  // namespace
}  // namespace quor
