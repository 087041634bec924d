// Reading the export service's answer for a whole design: the purpose-built
// reader the program uses beside a general JSON parser's event interface
// (nlohmann's SAX), on the same answer text, side by side in one run. The
// answer is made from real drawings: every SVG file in FOLDER, or KiCad's own
// export of the largest demo design (vme-wren) when no folder is given.
// Prints figures; asserts nothing.
//
//   answer_bench [FOLDER] [RUNS]   (default RUNS 7)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kicad_sch/sheets_answer.h"
#include "util/json_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %8.1f ms  min %8.1f  max %8.1f  (%zu runs)\n", what, ms[ms.size() / 2], ms.front(),
              ms.back(), ms.size());
}

// Keeps each drawing as the program does: moved into a map by name.
struct Sax {
  using json = nlohmann::json;
  std::map<std::string, std::string> sheets;
  std::string key_;
  int depth = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool string(std::string& s) {
    if (depth == 2) sheets[key_] = std::move(s);
    return true;
  }
  bool start_object(std::size_t) { return ++depth, true; }
  bool start_array(std::size_t) { return ++depth, true; }
  bool end_object() { return --depth, true; }
  bool end_array() { return --depth, true; }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  fs::path temp;
  if (folder.empty()) {
    temp = fs::temp_directory_path() / ("answer_bench-" + std::to_string(getpid()));
    fs::create_directories(temp);
    folder = temp.string();
    std::printf("exporting vme-wren with kicad-cli into %s ...\n", folder.c_str());
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      execlp("kicad-cli", "kicad-cli", "sch", "export", "svg", "-o", folder.c_str(),
             "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_sch", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::string answer = "{\"sheets\":{";
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() != ".svg") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (count++) answer += ',';
    quor::append_json_string(answer, e.path().stem().string());
    answer += ':';
    quor::append_json_string(answer, text.str());
  }
  answer += "}}";
  if (!temp.empty()) fs::remove_all(temp);
  if (count == 0) {
    std::fprintf(stderr, "answer_bench: no SVG files in %s\n", folder.c_str());
    return 1;
  }
  std::printf("answer of %zu drawings, %.1f MiB\n", count, static_cast<double>(answer.size()) / (1 << 20));

  std::vector<double> ours, general;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    const auto got = quor::read_sheets_answer(answer);
    ours.push_back(ms_since(t0));
    if (!got.valid || got.sheets.size() != count) std::printf("  the reader failed: %s\n", got.problem.c_str());
    t0 = Clock::now();
    Sax sax;
    const bool ok = nlohmann::json::sax_parse(answer, &sax);
    general.push_back(ms_since(t0));
    if (!ok || sax.sheets.size() != count) std::printf("  the general parser failed\n");
  }
  print("purpose-built reader", ours);
  print("general JSON parser (nlohmann SAX)", general);
  return 0;
}
