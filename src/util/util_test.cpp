/*
 * Tests the text helpers, JSON writer, Base64 encoder and process runner. The pure functions run
 * over tables of inputs and expected outputs. The process tests start real sh children and look at
 * output, exit state, elapsed time and, through /proc, whether background processes are gone, so
 * they need Linux. Their time bounds lie well below the children's 30-second sleeps, so a child
 * that is not killed fails the test instead of only slowing it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>
#include <limits>

#include "util/base64.h"
#include "util/json_writer.h"
#include "util/process.h"
#include "util/text.h"

namespace quor {
namespace {

TEST(Utf8, ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: unsplit, the b
  // would become part of \xFF.
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", true,
       "\xC3\xA9t\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bad bytes
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x86", false, "\xEF\xBF\xBD"},  // truncated sequence: one maximal subpart
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
  // Four characters in seven bytes (1 + 2 + 1 + 3); the three continuation bytes are not counted.
  EXPECT_EQ(utf8_length("R\xC3\xA9"
                        "1\xE2\x86\x92"),
            4u);
}

TEST(Text, TrimAndLowerCaseCompare) {
  struct Case {
    std::string_view in, chars, out;
  };
  // The set passed in decides what goes: CR LF survives when only space and tab are listed, and
  // inner spaces stay.
  for (const Case& c : {Case{" \tgzip\t ", " \t", "gzip"}, Case{"\r\n", " \t", "\r\n"},
                        Case{"  a b  ", " \t", "a b"}, Case{"   ", " \t", ""}, Case{"", " \t", ""},
                        Case{"Location: x\r\n", " \t\r\n", "Location: x"}}) {
    EXPECT_EQ(trim(c.in, c.chars), c.out) << c.in;
  }
  EXPECT_EQ(trim(" x "), "x");
  EXPECT_TRUE(equals_lower("Chunked", "chunked"));
  EXPECT_TRUE(equals_lower("", ""));
  EXPECT_FALSE(equals_lower("chunke", "chunked"));
  // Equal lengths and a difference only in the last letter, so the comparison has to reach the
  // end.
  EXPECT_FALSE(equals_lower("chunkeD", "chunkex"));
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* out;
  };
  // 1e15 and 1e16, and 0.00001 and 1e-6, sit on either side of the limits of plain notation.
  // 1.5e15 has two digits and exponent 15, so 14 zeros are added. Negative zero keeps its sign.
  const Case cases[] = {
      {100, "100.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {25.4, "25.4"},
      {-2.54, "-2.54"},
      {101.6, "101.6"},
      {12.34, "12.34"},
      {0.5, "0.5"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {2.5e100, "2.5e+100"},
      {-1e16, "-1e+16"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    // A new string for each case, since the writer appends and would keep the previous result.
    std::string out;
    append_json_number(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The control-character input gives its length, 4, because it starts with a NUL that would
  // otherwise end the literal. The script row shows that the slash, U+007F and U+2028 pass through
  // unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"</script> \x7f \xC3\xA9 \xE2\x80\xA8 '", "\"</script> \x7f \xC3\xA9 \xE2\x80\xA8 '\""},
      {"ends in backslash\\", R"("ends in backslash\\")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(RunProcess, CapturesOutputAndStatus) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; cat; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->out, "out\n");  // stdin is /dev/null, so cat prints nothing
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(RunProcess, EnvironmentAndWorkingDirectory) {
  // Set in this process first, so that the child would inherit it if the removal did not work. The
  // shell's ${NAME-unset} prints unset only for a missing variable, not for an empty one.
  setenv("QUOR_TEST_DROP", "x", 1);
  RunOptions opts;
  opts.cwd = "/";
  opts.env = {{"QUOR_TEST_SET", "hello"}, {"QUOR_TEST_DROP", std::nullopt}};
  auto r = run_process({"sh", "-c", "pwd; echo \"$QUOR_TEST_SET\"; echo \"${QUOR_TEST_DROP-unset}\""}, opts);
  // Comes before the assertions, since a failing ASSERT returns from the test and would leave the
  // variable set for later ones.
  unsetenv("QUOR_TEST_DROP");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "/\nhello\nunset\n");
}

TEST(RunProcess, TimeoutKillsTheChildAndItsChildren) {
  RunOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  // The grandchild `sleep` holds the pipes too; it must die with its parent.
  auto r = run_process({"sh", "-c", "sleep 30 & sleep 30; echo never"}, opts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  // The shell itself is in the killed group, so it ends by signal and never reaches its echo.
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->out, "");
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(RunProcess, OutputLimit) {
  RunOptions opts;
  // yes writes without end, so only the limit can stop this run. The size is exact however the
  // reads fall: a first read of 4096 bytes would be cut to 1000.
  opts.max_output = 1000;
  auto r = run_process({"sh", "-c", "yes"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->output_truncated);
  EXPECT_EQ(r->out.size(), 1000u);
}

// Whether process `pid` is gone (or a zombie nobody has reaped yet), within
// two seconds.
bool process_gone(pid_t pid) {
  // 200 tries of 10 ms make up the two seconds.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string word, name, state;
    // The stat line starts with the id, the name in parentheses and the state. A missing file
    // makes the extraction fail, which means gone. A name with a space would shift the fields;
    // sleep has none.
    if (!(stat >> word >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A non-interactive shell leaves background jobs in its own process group, which is how the group
// kill reaches the sleepers. $! prints the sleeper's id, so it can be looked up after the run.
TEST(RunProcess, NothingLeftRunningInTheGroup) {
  // Exits at once, leaving a sleeper with its output elsewhere.
  auto r = run_process({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(process_gone(std::stoi(r->out))) << r->out;

  // Stopped at its time limit while a grandchild holds the pipes.
  RunOptions opts;
  // Long enough for the shell to print the id before it is killed; what was read up to then stays
  // in out, and stoi would throw on an empty text.
  opts.timeout = std::chrono::milliseconds(200);
  r = run_process({"sh", "-c", "sleep 30 & echo $!; wait"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(process_gone(std::stoi(r->out))) << r->out;
}

TEST(RunProcess, CancelStopsTheRun) {
  std::atomic<bool> cancel{false};
  RunOptions opts;
  // The options hold only a pointer, so the flag has to outlive the run.
  opts.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process({"sh", "-c", "sleep 30"}, opts);
  // Joined before any ASSERT: returning early with a joinable thread would terminate the program.
  canceller.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunProcess, StandardErrorDiscarded) {
  RunOptions opts;
  // The second poll entry then holds descriptor -1, which poll skips, so the run ends once
  // standard output alone closes.
  opts.capture_err = false;
  auto r = run_process({"sh", "-c", "echo out; echo err >&2"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunProcess, MissingProgram) {
  auto r = run_process({"quor-no-such-program-here"});
  ASSERT_FALSE(r.has_value());
  // This is strerror's text for ENOENT, so the test expects untranslated system messages.
  EXPECT_EQ(r.error().message, "No such file or directory");
}

}  // namespace
}  // namespace quor

TEST(Base64, KnownVectorsAndEveryByte) {
  // RFC 4648's test vectors cover the three padding cases.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quor::base64_encode(in), out) << in;
  // High bytes are taken as unsigned: 0xFF 0xFE 0x00 -> "//4A".
  EXPECT_EQ(quor::base64_encode(std::string_view("\xff\xfe\x00", 3)), "//4A");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string encoded = quor::base64_encode(all);
  // 256 bytes are 85 groups of three and one byte over: 86 groups of four characters, 344 in all.
  EXPECT_EQ(encoded.size(), 344u);
  EXPECT_EQ(encoded.substr(0, 8), "AAECAwQF");
  // From 336 on come the last full group, bytes 252 to 254, and the padded group for byte 255.
  EXPECT_EQ(encoded.substr(336), "/P3+/w==");
}
