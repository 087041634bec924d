// Runs the real quor-sheet-export executable on a free loopback port and
// talks to it over HTTP: once with the real kicad-cli, and once with a
// stand-in kicad-cli script (first on PATH) that echoes, fails, sleeps or
// records how it was called, so limits and failures are quick to reach.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "export_service/cache.h"
#include "export_service/service.h"
#include "tests/support/gzip_bomb.h"
#include "tests/support/project_bomb.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "util/gzip.h"
#include "util/process.h"

extern char** environ;

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kExportPath = "/kicad/sch/export/svg";
constexpr const char* kProjectPath = "/kicad/sch/export/project/svg";
constexpr const char* kDemoSheet = "/usr/share/kicad/demos/simulation/rectifier/rectifier.kicad_sch";

using testing::service_exe;
using testing::ServiceProcess;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_whole(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The entry files of a cache folder (without its lock file).
std::vector<std::string> entry_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& name : entries(dir)) {
    if (name.ends_with(".entry")) names.push_back(name);
  }
  return names;
}

// The folder the cache keeps inside the folder it is given.
fs::path own_folder(const fs::path& given) { return given / ExportCache::kFolderName; }

bool is_one_line_reason(const httplib::Result& r) {
  return r->get_header_value("Content-Type").starts_with("text/plain") && !r->body.empty() &&
         r->body.back() == '\n' && r->body.find('\n') == r->body.size() - 1;
}

// The real kicad-cli behind the service.
TEST(ExportService, ExportsDemoSheetWithRealKicad) {
  testing::TempDir scratch("quor-export-test");
  const fs::path tmp = scratch.path / "service-tmp";
  fs::create_directory(tmp);
  ServiceProcess service({}, {{"TMPDIR", tmp.string()}});
  ASSERT_GT(service.port(), 0) << service.log();
  auto client = service.client();

  const std::string sheet = read_whole(kDemoSheet);
  ASSERT_FALSE(sheet.empty());
  auto r = client.Post(kExportPath, {{"Accept-Encoding", "gzip"}}, sheet, "application/octet-stream");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  EXPECT_NE(r->body.find("<svg"), std::string::npos);
  EXPECT_NE(r->body.find("<path"), std::string::npos);
  EXPECT_NE(r->body.rfind("</svg>"), std::string::npos);

  // A sheet KiCad cannot load: 422 with KiCad's own words.
  r = client.Post(kExportPath, "(kicad_sch (version 20231120) (generator", "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(r->body, "kicad-cli cannot read the sheet: Failed to load schematic\n");

  // Health reports the same version kicad-cli prints itself.
  const fs::path home = scratch.path / "direct";
  fs::create_directory(home);
  RunOptions direct_options;
  direct_options.timeout = 30s;
  direct_options.env = {{"HOME", home.string()}, {"TMPDIR", home.string()}};
  auto direct = run_process({"kicad-cli", "version"}, direct_options);
  ASSERT_TRUE(direct && direct->exit_code == 0);
  std::string version = direct->out.substr(0, direct->out.find_first_of("\r\n"));
  r = client.Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with("kicad-cli " + version)) << r->body;
  EXPECT_NE(r->body.find("; cache: 1 entries, "), std::string::npos) << r->body;
  EXPECT_TRUE(is_one_line_reason(r)) << r->body;

  EXPECT_TRUE(service.logged("POST /kicad/sch/export/svg 200 ")) << service.log();
  EXPECT_TRUE(service.logged("POST /kicad/sch/export/svg 422 58 bytes ")) << service.log();
  EXPECT_TRUE(service.logged("GET /health 200 " + std::to_string(r->body.size()) + " bytes "))
      << service.log();
  EXPECT_EQ(service.stop(), 0);
  EXPECT_TRUE(entries(tmp).empty()) << "left behind: " << entries(tmp).front();
  EXPECT_NE(service.log().find("quor-sheet-export stopped"), std::string::npos) << service.log();
}

// Stand-in for kicad-cli. The first line of the posted sheet (of a project:
// its root) says what to do: "sleep N" (never finishes), "nap N" (then an
// SVG), "exit N" (fails with a message), "crash" (killed by SIGSEGV);
// anything else is echoed back as the SVG, named after the sheet's file. It
// records its PID, arguments, environment and, for a project, the files it
// finds beside the root, in $STANDIN_DIR.
constexpr const char* kStandIn = R"(#!/bin/sh
if [ "$1" = version ]; then echo " 1.2.3 "; exit 0; fi
echo "$$" > "$STANDIN_DIR/pid"
echo "$$" >> "$STANDIN_DIR/pids"
{ printf '%s\n' "$@"; echo "HOME=$HOME"; echo "TMPDIR=$TMPDIR"; echo "PWD=$PWD"; } > "$STANDIN_DIR/call"
if [ "$4" = --pages ]; then out="$7"; in="$8"; else out="$5"; in="$6"; (cd "$PWD/project" && find . -type f | sort) > "$STANDIN_DIR/files"; fi
read -r verb arg < "$in"
case "$verb" in
  sleep) exec sleep "$arg" ;;
  nap) sleep "$arg"; printf '<svg><path d="M0 0"/></svg>' > "$out/sheet.svg" ;;
  exit) printf 'stand-in\nfailure  \n\n' >&2; exit "$arg" ;;
  crash) kill -SEGV $$ ;;
  *) cat "$in" > "$out/$(basename "$in" .kicad_sch).svg" ;;
esac
)";

class StandInService : public ::testing::Test {
 protected:
  // The export time limit is far above what a stand-in run takes on a busy
  // machine and far below the 30 s that the stand-in sleeps to pass it.
  virtual std::vector<std::string> options() const {
    return {"--max-body-bytes", "4096", "--max-concurrent", "1", "--queue", "1", "--export-timeout-seconds", "5"};
  }
  void SetUp() override {
    tmp_ = scratch_.path / "service-tmp";
    bin_ = scratch_.path / "bin";
    standin_ = scratch_.path / "standin";
    for (const auto& d : {tmp_, bin_, standin_}) fs::create_directory(d);
    // kicad-cli runs confined with an environment of its own: the stand-in
    // finds its record folder in its text and may write there.
    std::string script = kStandIn;
    script.insert(script.find('\n') + 1, "STANDIN_DIR='" + standin_.string() + "'\n");
    write_whole(bin_ / "kicad-cli", script);
    fs::permissions(bin_ / "kicad-cli", fs::perms::owner_all);
    std::vector<std::string> args = options();
    args.insert(args.end(), {"--confine-writable", standin_.string()});
    service_ = std::make_unique<ServiceProcess>(
        args,
        std::map<std::string, std::string>{{"TMPDIR", tmp_.string()},
                                           {"STANDIN_DIR", standin_.string()},
                                           {"PATH", bin_.string() + ":" + std::getenv("PATH")},
                                           {"QUOR_KICAD_ROOTS", ""}});
    ASSERT_GT(service_->port(), 0) << service_->log();
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << service_->log();
      EXPECT_TRUE(entries(tmp_).empty()) << "left behind: " << entries(tmp_).front();
    }
  }

  testing::TempDir scratch_{"quor-export-test"};
  fs::path tmp_, bin_, standin_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(StandInService, AnswersEachCase) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;  // exact body, or for 200 the SVG echoed back
  };
  const std::string snowman = "<svg><path d=\"M1 2\"/><text>\xE2\x98\x83 (kicad_sch)</text></svg>";
  const std::string limit_body = std::string(4096 - 5, 'a') + "<path";
  const Case cases[] = {
      {"echo", "POST", kExportPath, snowman, 200, snowman},
      {"body of exactly the limit", "POST", kExportPath, limit_body, 200, limit_body},
      {"body one byte over the limit", "POST", kExportPath, limit_body + "x", 413,
       "request body too large\n"},
      {"empty body", "POST", kExportPath, "", 400,
       "empty request body: expected the text of a .kicad_sch sheet\n"},
      {"non-UTF-8 body", "POST", kExportPath, "(kicad_sch \xC3\x28)", 400,
       "request body is not valid UTF-8\n"},
      {"unreadable sheet", "POST", kExportPath, "exit 3", 422,
       "kicad-cli cannot read the sheet: stand-in; failure\n"},
      {"other failure", "POST", kExportPath, "exit 1", 500,
       "kicad-cli failed with exit status 1: stand-in; failure\n"},
      {"crash", "POST", kExportPath, "crash", 500, "kicad-cli ended by signal 11\n"},
      {"no SVG written", "POST", kExportPath, "exit 0", 500, "kicad-cli wrote no SVG: stand-in; failure\n"},
      {"timeout", "POST", kExportPath, "sleep 30", 504,
       "kicad-cli did not finish within 5 s and was stopped\n"},
      // The two answers of 200 above are in the cache (its size in bytes depends on
      // zlib); every export above was a miss.
      {"health", "GET", "/health", "", 200,
       "kicad-cli 1.2.3; cache: 2 entries, * of 536870912 bytes, 0 hits, 7 misses, hit rate 0.0%, in memory\n"},
      {"GET export path", "GET", kExportPath, "", 405, "method not allowed; use POST\n"},
      {"POST health", "POST", "/health", "x", 405, "method not allowed; use GET\n"},
      {"unknown path", "GET", "/kicad/sch/export/pdf", "", 404, "not found\n"},
  };
  auto client = service_->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = std::string(c.method) == "GET" ? client.Get(c.path)
                                            : client.Post(c.path, c.body, "application/octet-stream");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    if (const auto star = c.answer.find('*'); star != std::string::npos) {
      EXPECT_TRUE(r->body.starts_with(c.answer.substr(0, star))) << r->body;
      EXPECT_TRUE(r->body.ends_with(c.answer.substr(star + 1))) << r->body;
    } else {
      EXPECT_EQ(r->body, c.answer);
    }
    if (c.status != 200 || std::string(c.path) == "/health") {
      EXPECT_TRUE(is_one_line_reason(r));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const std::string line = std::string(c.method) + " " + c.path + " " + std::to_string(c.status) + " " +
                             std::to_string(r->body.size()) + " bytes ";
    EXPECT_TRUE(service_->logged(line)) << line << "\n" << service_->log();
  }

  // The timed-out stand-in was killed, not left running.
  const pid_t pid = std::stoi(read_whole(standin_ / "pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Only fixed names inside a fresh private directory reach kicad-cli, and the
// sheet arrives byte for byte.
TEST_F(StandInService, RunsKicadCliInPrivateDirectory) {
  const std::string sheet = "(kicad_sch)\n--output /etc ../x $(id) \"q\"\n";
  auto r = service_->client().Post(kExportPath, sheet, "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, sheet);

  std::vector<std::string> lines;
  std::istringstream call(read_whole(standin_ / "call"));
  for (std::string line; std::getline(call, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u);
  const fs::path dir = fs::path(lines[6]).parent_path();
  EXPECT_EQ(dir.parent_path(), tmp_);
  EXPECT_TRUE(dir.filename().string().starts_with("quor-sheet-export-"));
  const std::vector<std::string> expected{"sch",
                                          "export",
                                          "svg",
                                          "--pages",
                                          "1",
                                          "--output",
                                          (dir / "out").string(),
                                          (dir / "sheet.kicad_sch").string(),
                                          "HOME=" + dir.string(),
                                          "TMPDIR=" + (dir / "tmp").string(),
                                          "PWD=" + dir.string()};
  EXPECT_EQ(lines, expected);
}

// One export runs, one waits; the rest are turned away at once. The
// admitted ones run into the time limit one after the other.
TEST_F(StandInService, RefusesExportsBeyondQueue) {
  std::mutex mu;
  std::multiset<int> statuses;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Different sheets: identical ones would share one export.
      auto r = service_->client().Post(kExportPath, "sleep 30\n" + std::to_string(i), "application/octet-stream");
      std::lock_guard lock(mu);
      statuses.insert(r ? r->status : -1);
      if (r && r->status == 503) {
        EXPECT_EQ(r->body, "too many exports in progress; try again later\n");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::multiset<int>{503, 503, 504, 504}));
}

// Stand-in runs that have not ended (their PIDs from $STANDIN_DIR/pids).
std::vector<pid_t> live_standins(const fs::path& standin_dir) {
  std::vector<pid_t> live;
  std::istringstream pids(read_whole(standin_dir / "pids"));
  for (std::string line; std::getline(pids, line);) {
    const pid_t pid = std::stoi(line);
    if (::kill(pid, 0) == 0) live.push_back(pid);
  }
  return live;
}

// How many times the stand-in was started (lines of $STANDIN_DIR/pids).
std::size_t standin_runs(const fs::path& standin_dir) {
  std::istringstream pids(read_whole(standin_dir / "pids"));
  std::size_t runs = 0;
  for (std::string line; std::getline(pids, line);) ++runs;
  return runs;
}

// Waits up to `limit` for `done()`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Exports that may run long, and requests that must arrive within 2 s.
class PatientStandInService : public StandInService {
 protected:
  std::vector<std::string> options() const override {
    return {"--max-concurrent", "1", "--queue", "1", "--export-timeout-seconds", "60",
            "--request-timeout-seconds", "2"};
  }
};

// Ten clients give up after two seconds (long enough for a refusal to reach
// them on a busy machine): their exports are stopped (the stand-ins killed,
// their folders removed) long before the export time limit, and a normal
// request is served instead of being turned away.
TEST_F(PatientStandInService, StopsExportsOfClientsThatLeft) {
  std::vector<std::thread> quitters;
  std::atomic<int> refused{0};
  for (int i = 0; i < 10; ++i) {
    quitters.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", service_->port());
      c.set_read_timeout(2, 0);
      auto r = c.Post(kExportPath, "sleep 60\n" + std::to_string(i), "application/octet-stream");
      if (r && r->status == 503) ++refused;
    });
  }
  for (auto& t : quitters) t.join();
  EXPECT_EQ(refused, 8);  // one ran, one waited, the rest were refused at once

  // Both exports are stopped (their stand-ins killed, their folders gone),
  // which frees the slot and the queue for the next client.
  EXPECT_TRUE(eventually([&] { return live_standins(standin_).empty(); }, 10s))
      << live_standins(standin_).size() << " stand-ins still run";
  EXPECT_TRUE(eventually([&] { return entries(tmp_).empty(); }, 10s)) << entries(tmp_).front();
  int status = 0;
  std::string body;
  EXPECT_TRUE(eventually(
      [&] {
        auto r = service_->client().Post(kExportPath, "<svg><path d=\"M1 2\"/></svg>", "application/octet-stream");
        status = r ? r->status : 0;
        body = r ? r->body : "";
        return status != 0 && status != 503;
      },
      10s));
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(service_->logged("POST /kicad/sch/export/svg 499 0 bytes ")) << service_->log();
}

// A connected loopback socket to `port`, or -1.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that send a request one byte a second until the service answers
// or closes, or until they are told to finish.
class SlowClients {
 public:
  SlowClients(int port, int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, port] { trickle(port); });
  }
  ~SlowClients() { finish(); }
  int answered() const { return answered_; }
  void finish() {
    finish_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void trickle(int port) {
    const int fd = connect_to(port);
    if (fd < 0) return;
    const std::string request = "POST /kicad/sch/export/svg HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    for (std::size_t k = 0; k < request.size() && !finish_; ++k) {
      if (::send(fd, &request[k], 1, MSG_NOSIGNAL) != 1) {
        ++answered_;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) == 1) {  // the service answered (408) or closed
        ++answered_;
        break;
      }
    }
    ::close(fd);
  }

  std::atomic<int> answered_{0};
  std::atomic<bool> finish_{false};
  std::vector<std::thread> threads_;
};

class LongDeadlineStandInService : public StandInService {
 protected:
  std::vector<std::string> options() const override { return {"--request-timeout-seconds", "60"}; }
};

// Forty clients that send their request one byte a second do not keep a
// normal request waiting: it is answered while all of them are still
// connected, long before the deadline would free their connections.
TEST_F(LongDeadlineStandInService, SlowClientsDoNotHoldTheService) {
  SlowClients slow(service_->port(), 40);
  auto r = service_->client().Post(kExportPath, "<svg><path d=\"M3 4\"/></svg>", "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(slow.answered(), 0);
}

// Each slow client is cut off at the request deadline, 2 s from its first byte.
TEST_F(PatientStandInService, SlowClientsAreCutOffAtTheDeadline) {
  constexpr int kSlow = 40;
  SlowClients slow(service_->port(), kSlow);
  EXPECT_TRUE(eventually([&] { return slow.answered() == kSlow; }, 30s)) << slow.answered() << " of " << kSlow;
  slow.finish();
  EXPECT_TRUE(service_->logged("- - 408 ")) << service_->log();
}

// Identical requests while one export runs share it.
TEST_F(PatientStandInService, ConcurrentIdenticalRequestsShareOneExport) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      auto r = service_->client().Post(kExportPath, "nap 1", "application/octet-stream");
      if (r && r->status == 200 && r->body == "<svg><path d=\"M0 0\"/></svg>") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(standin_runs(standin_), 1u);
}

TEST(SafeSheetName, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"tinytapeout-demo.kicad_sch", "tinytapeout-demo.kicad_sch"},
      {"/home/a/proj/Power_1.v2.kicad_sch", "Power_1.v2.kicad_sch"},
      {"C:\\proj\\x.kicad_sch", "x.kicad_sch"},
      {"my%20sheet.kicad_sch", "sheet.kicad_sch"},   // a space after decoding
      {"a%2Fb.kicad_sch", "b.kicad_sch"},            // a slash after decoding
      {"caf\xC3\xA9.kicad_sch", "sheet.kicad_sch"},  // not ASCII
      {".kicad_sch", "sheet.kicad_sch"},
      {"x.kicad_sch.svg", "sheet.kicad_sch"},
      {"x.KICAD_SCH", "sheet.kicad_sch"},
      {"", "sheet.kicad_sch"},
      {"..", "sheet.kicad_sch"},
      {std::string(190, 'a') + ".kicad_sch", std::string(190, 'a') + ".kicad_sch"},
      {std::string(191, 'a') + ".kicad_sch", "sheet.kicad_sch"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(safe_sheet_name(given), expected) << given;
}

// Size of every file in `dir`, summed.
std::size_t folder_bytes(const fs::path& dir) {
  std::size_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) total += fs::file_size(e.path());
  return total;
}

TEST(ExportCache, KeepsTheBoundAndEvictsLeastRecentlyUsed) {
  testing::TempDir scratch("quor-export-test");
  const auto a = ExportCache::make_entry(std::string(3000, 'a'));
  const auto b = ExportCache::make_entry(std::string(3000, 'b'));
  const auto c = ExportCache::make_entry(std::string(3000, 'c'));
  ExportCache probe(1 << 20, "");
  probe.put("k", a);
  const std::size_t one = probe.stats().bytes;

  ExportCache cache(2 * one + one / 2, (scratch.path / "cache").string());
  ASSERT_FALSE(cache.open());
  const std::string ka(64, 'a'), kb(64, 'b'), kc(64, 'c');
  for (const auto& [k, e] : {std::pair{ka, a}, std::pair{kb, b}}) {
    cache.put(k, e);
    cache.persist(k, e);
  }
  EXPECT_TRUE(cache.get(ka));  // a is now the most recently used
  cache.put(kc, c);
  cache.persist(kc, c);
  EXPECT_TRUE(cache.get(ka));
  EXPECT_FALSE(cache.get(kb));
  EXPECT_EQ(cache.get(kc)->svg(), std::string(3000, 'c'));
  EXPECT_EQ(cache.stats().entries, 2u);
  EXPECT_LE(cache.stats().bytes, cache.stats().bound);
  EXPECT_LE(folder_bytes(own_folder(scratch.path / "cache")), cache.stats().bound);
  EXPECT_EQ(entry_files(own_folder(scratch.path / "cache")).size(), 2u);

  // An entry larger than the bound is not kept.
  cache.put(std::string(64, 'd'), ExportCache::make_entry(std::string(3 * one, 'd')));
  EXPECT_FALSE(cache.get(std::string(64, 'd')));
  EXPECT_EQ(cache.stats().entries, 2u);
}

TEST(ExportCache, DamagedFilesAreMisses) {
  testing::TempDir scratch("quor-export-test");
  const fs::path folder = scratch.path / "cache";
  const std::string svg = "<svg><path d=\"M1 2\"/>" + std::string(5000, ' ') + "</svg>";
  const std::vector<std::string> keys{std::string(64, '1'), std::string(64, '2'), std::string(64, '3'),
                                      std::string(64, '4')};
  {
    ExportCache cache(1 << 20, folder.string());
    ASSERT_FALSE(cache.open());
    for (const auto& k : keys) {
      auto e = ExportCache::make_entry(svg);
      cache.put(k, e);
      cache.persist(k, e);
    }
  }
  auto path = [&](const std::string& k) { return own_folder(folder) / (k + ".entry"); };
  std::string file = read_whole(path(keys[0]));
  file[file.size() / 2] ^= 1;  // one bit flipped in the content
  write_whole(path(keys[0]), file);
  file = read_whole(path(keys[1]));
  write_whole(path(keys[1]), file.substr(0, file.size() - 10));  // cut short
  fs::copy_file(path(keys[3]), path(keys[2]), fs::copy_options::overwrite_existing);  // another key's file

  ExportCache reopened(1 << 20, folder.string());
  ASSERT_FALSE(reopened.open());
  EXPECT_EQ(reopened.stats().entries, 4u);
  EXPECT_FALSE(reopened.get(keys[0]));
  EXPECT_FALSE(reopened.get(keys[1]));
  EXPECT_FALSE(reopened.get(keys[2]));
  ASSERT_TRUE(reopened.get(keys[3]));
  EXPECT_EQ(reopened.get(keys[3])->svg(), svg);
  EXPECT_EQ(reopened.stats().entries, 1u);
  EXPECT_EQ(entries(own_folder(folder)), (std::vector<std::string>{keys[3] + ".entry", "lock"}));  // damaged files removed
}

// kicad-cli behind a wrapper that counts the exports it is asked for.
class CountedKicad {
 public:
  explicit CountedKicad(const fs::path& dir) : dir_(dir) {
    write_whole(dir_ / "kicad-cli-counted",
                "#!/bin/sh\nif [ \"$1\" = sch ]; then echo run >> \"" + (dir_ / "runs").string() +
                    "\"; fi\nexec kicad-cli \"$@\"\n");
    fs::permissions(dir_ / "kicad-cli-counted", fs::perms::owner_all);
  }
  std::string program() const { return (dir_ / "kicad-cli-counted").string(); }
  std::size_t runs() const {
    std::istringstream in(read_whole(dir_ / "runs"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  fs::path dir_;
};

std::string health_of(ServiceProcess& service) {
  auto r = service.client().Get("/health");
  return r ? r->body : std::string();
}

// The cache with the real kicad-cli: repeats, changed sheets and names,
// concurrent identical posts, a restart, damaged files, the byte bound.
TEST(ExportCacheWithKicad, ExportsOnlyWhatItHasNotSeen) {
  testing::TempDir scratch("quor-export-test");
  const fs::path folder = scratch.path / "cache";
  CountedKicad kicad(scratch.path);
  const std::string sheet = read_whole(kDemoSheet);
  ASSERT_FALSE(sheet.empty());
  auto start = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--kicad-cli", kicad.program(), "--cache-dir", folder.string(),
                                  "--confine-writable", scratch.path.string()};  // where the wrapper counts
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServiceProcess>(args, std::map<std::string, std::string>{
                                                      {"TMPDIR", scratch.path.string()}});
  };
  auto post = [](ServiceProcess& service, const std::string& body, const httplib::Headers& headers = {}) {
    auto r = service.client().Post(kExportPath, headers, body, "application/octet-stream");
    return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, std::string());
  };

  auto service = start();
  ASSERT_GT(service->port(), 0) << service->log();
  const auto first = post(*service, sheet);
  ASSERT_EQ(first.first, 200) << first.second;
  EXPECT_EQ(kicad.runs(), 1u);
  // The same sheet again, plain and gzip-compressed: kicad-cli is not run.
  EXPECT_EQ(post(*service, sheet), first);
  {
    auto r = service->client().Post(kExportPath, {{"Accept-Encoding", "gzip"}}, sheet, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(r->body, first.second);  // decompressed by the client
  }
  EXPECT_EQ(kicad.runs(), 1u);
  // A changed sheet, posted by four clients at once: one export.
  const std::string changed = sheet + "\n";
  std::vector<std::thread> clients;
  std::vector<std::pair<int, std::string>> answers(4);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = post(*service, changed); });
  }
  for (auto& t : clients) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(answers[0].first, 200);
  EXPECT_EQ(kicad.runs(), 2u);
  // The same sheet under its real name: another export, which names the file.
  const auto named = post(*service, sheet, {{"X-Sheet-Name", "rectifier.kicad_sch"}});
  ASSERT_EQ(named.first, 200);
  EXPECT_EQ(kicad.runs(), 3u);
  EXPECT_NE(named.second.find("File: rectifier.kicad_sch"), std::string::npos);
  EXPECT_NE(first.second.find("File: sheet.kicad_sch"), std::string::npos);
  EXPECT_TRUE(health_of(*service).find("; cache: 3 entries, ") != std::string::npos) << health_of(*service);
  EXPECT_TRUE(health_of(*service).ends_with(", folder " + own_folder(folder).string() + "\n")) << health_of(*service);
  EXPECT_EQ(service->stop(), 0);

  // A restart with the same folder answers from it.
  service = start();
  EXPECT_EQ(post(*service, sheet), first);
  EXPECT_EQ(post(*service, sheet, {{"X-Sheet-Name", "rectifier.kicad_sch"}}), named);
  EXPECT_EQ(kicad.runs(), 3u);
  EXPECT_EQ(service->stop(), 0);

  // Damaged files are misses: the sheet is exported again and the file mended.
  std::size_t entry_size = 0;
  for (const auto& name : entry_files(own_folder(folder))) {
    const fs::path entry = own_folder(folder) / name;
    std::string file = read_whole(entry);
    entry_size = std::max(entry_size, file.size());
    file[file.size() - 100] ^= 0x20;
    write_whole(entry, file);
  }
  service = start();
  EXPECT_EQ(post(*service, sheet).first, 200);
  EXPECT_EQ(kicad.runs(), 4u);
  EXPECT_EQ(post(*service, sheet).first, 200);
  EXPECT_EQ(kicad.runs(), 4u);
  EXPECT_EQ(service->stop(), 0);

  // A bound of two and a half entries keeps the two most recently used.
  fs::remove_all(folder);
  const std::size_t bound = entry_size * 5 / 2;
  service = start({"--cache-bytes", std::to_string(bound)});
  const std::string a = sheet, b = sheet + " ", c = sheet + "  ";
  const std::size_t before = kicad.runs();
  for (const auto* body : {&a, &b, &a, &c, &a}) EXPECT_EQ(post(*service, *body).first, 200);
  EXPECT_EQ(kicad.runs(), before + 3);  // a, b, c; a twice from the cache
  EXPECT_EQ(post(*service, b).first, 200);  // b was the least recently used: evicted
  EXPECT_EQ(kicad.runs(), before + 4);
  const std::string health = health_of(*service);
  EXPECT_NE(health.find("; cache: 2 entries, "), std::string::npos) << health;
  EXPECT_LE(folder_bytes(own_folder(folder)), bound);
  EXPECT_EQ(service->stop(), 0);
}

TEST(ExportService, ReportsMissingKicadCli) {
  testing::TempDir scratch("quor-export-test");
  ServiceProcess service({"--kicad-cli", (scratch.path / "no-such-kicad-cli").string()},
                         {{"TMPDIR", scratch.path.string()}});
  ASSERT_GT(service.port(), 0) << service.log();
  auto client = service.client();
  for (const char* method : {"POST", "GET"}) {
    auto r = std::string(method) == "POST"
                 ? client.Post(kExportPath, "(kicad_sch)", "application/octet-stream")
                 : client.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.starts_with("cannot run " + (scratch.path / "no-such-kicad-cli").string() + ": "))
        << r->body;
    EXPECT_TRUE(is_one_line_reason(r));
  }
  EXPECT_EQ(service.stop(), 0);
  EXPECT_TRUE(entries(scratch.path).empty());
}

TEST(ExportService, CommandLineAndBindFailures) {
  testing::TempDir scratch("quor-export-test");
  ServiceProcess first({}, {{"TMPDIR", scratch.path.string()}});
  ASSERT_GT(first.port(), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--port", std::to_string(first.port())}, 1, "Address already in use"},
      {{"--port", "65536"}, 2, "PORT must be an integer from 0 to 65535"},
      {{"--port", "-1"}, 2, "PORT must be an integer"},
      {{"--max-concurrent", "0"}, 2, "N must be an integer from 1 to 64"},
      {{"--max-project-bytes", "0"}, 2, "BYTES must be an integer from 1 to"},
      {{"--export-timeout-seconds", "1.5"}, 2, "SECONDS must be an integer"},
      {{"--bogus"}, 2, "--bogus"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{service_exe().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.timeout = 10s;
    auto r = run_process(argv, options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, c.status) << c.args.front() << ": " << r->err;
    EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
  }
  EXPECT_EQ(first.stop(), 0);
}

// ---- the whole-project route ----------------------------------------------

using nlohmann::json;

// The files of a folder by relative path, as the project route takes them.
std::map<std::string, std::string> project_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).generic_string()] = read_whole(e.path());
  }
  return files;
}

std::string project_body(const std::string& root, const std::map<std::string, std::string>& files) {
  return json{{"root", root}, {"files", files}}.dump();
}

// The sheet names of an answer of the project route, or the reason it is not one.
std::set<std::string> sheet_names(const std::string& answer) {
  std::set<std::string> names;
  const json j = json::parse(answer, nullptr, false);
  if (!j.is_object() || !j.contains("sheets") || !j["sheets"].is_object()) return {"not an answer: " + answer.substr(0, 100)};
  for (const auto& [name, svg] : j["sheets"].items()) names.insert(name);
  return names;
}

// The fixture project with real kicad-cli: a root placing one sub-sheet (in
// a folder, with a space and "+" in its name) twice, and a project file
// whose text variable the root's title uses. Sent gzip-compressed, answered
// gzip-compressed; then the cache answers, and the single-sheet route and
// the project route never answer from each other's entries.
TEST(ProjectRoute, ExportsEveryInstanceWithRealKicad) {
  testing::TempDir scratch("quor-export-test");
  CountedKicad kicad(scratch.path);
  ServiceProcess service({"--kicad-cli", kicad.program(), "--confine-writable", scratch.path.string()},
                         {{"TMPDIR", scratch.path.string()}});
  ASSERT_GT(service.port(), 0) << service.log();
  const auto files = project_files(QUOR_FIXTURES_DIR "/project");
  ASSERT_EQ(files.size(), 3u);
  const std::string body = project_body("amp board.kicad_sch", files);

  auto r = service.client().Post(kProjectPath, {{"Accept-Encoding", "gzip"}, {"Content-Encoding", "gzip"}},
                                 gzip_compress(body), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(sheet_names(r->body), (std::set<std::string>{"amp board", "amp board-port a", "amp board-port+b"}));
  const json answer = json::parse(r->body);
  for (const auto& [name, svg] : answer["sheets"].items()) {
    EXPECT_NE(svg.get<std::string>().find("<path"), std::string::npos) << name;
  }
  // The title's text variable comes from the project file.
  EXPECT_NE(answer["sheets"]["amp board"].get<std::string>().find("Amp board rev B7"), std::string::npos);
  EXPECT_NE(answer["sheets"]["amp board-port a"].get<std::string>().find("SFP+ cage"), std::string::npos);
  EXPECT_EQ(kicad.runs(), 1u);

  // The same project sent as is: answered from the cache.
  auto again = service.client().Post(kProjectPath, body, "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, r->body);
  EXPECT_EQ(kicad.runs(), 1u);

  // The root alone on the single-sheet route is another export, of one SVG.
  auto single = service.client().Post(kExportPath, {{"X-Sheet-Name", "amp board.kicad_sch"}},
                                      files.at("amp board.kicad_sch"), "application/octet-stream");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status, 200);
  EXPECT_EQ(single->get_header_value("Content-Type"), "image/svg+xml");
  EXPECT_EQ(kicad.runs(), 2u);
  EXPECT_TRUE(service.logged("POST /kicad/sch/export/project/svg 200 ")) << service.log();

  // A root KiCad cannot load: 422 with KiCad's message.
  auto broken = service.client().Post(kProjectPath, project_body("x.kicad_sch", {{"x.kicad_sch", "(kicad_sch (version"}}),
                                      "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 422);
  EXPECT_TRUE(broken->body.starts_with("kicad-cli cannot read the root sheet: ")) << broken->body;
  EXPECT_TRUE(is_one_line_reason(broken)) << broken->body;
}

TEST_F(StandInService, ProjectRouteAnswersEachCase) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // the exact reason, or for 200 the sheet names joined by "|"
    std::string encoding = "";
  };
  const auto project = [](const std::string& root, const json& files) {
    return json{{"root", root}, {"files", files}}.dump();
  };
  const json one = {{"a.kicad_sch", "(kicad_sch)"}};
  const Case cases[] = {
      {"names with spaces and + in a folder", project("sub dir/sfp+ io.kicad_sch", {{"sub dir/sfp+ io.kicad_sch", "(kicad_sch)"}, {"sub dir/sfp+ io.kicad_pro", "{}"}}), 200, "sfp+ io"},
      {"eight levels", project("1/2/3/4/5/6/7/x.kicad_sch", {{"1/2/3/4/5/6/7/x.kicad_sch", "x"}}), 200, "x"},
      {"a leading dash", project("-o.kicad_sch", {{"-o.kicad_sch", "x"}}), 200, "-o"},
      {"not JSON", "{\"root\": x}", 400, "the body is not valid JSON (at byte 9)"},
      {"not an object", "[1]", 400, "the body is not a JSON object"},
      {"root missing", json{{"files", one}}.dump(), 400, "\"root\" is missing"},
      {"files missing", json{{"root", "a.kicad_sch"}}.dump(), 400, "\"files\" is missing"},
      {"root not a string", json{{"root", 1}, {"files", one}}.dump(), 400, "\"root\" is a number, not a string"},
      {"files an array", json{{"root", "a.kicad_sch"}, {"files", json::array()}}.dump(), 400, "\"files\" is an array, not an object"},
      {"root not a key", project("b.kicad_sch", one), 400, "root \"b.kicad_sch\" is not one of the files"},
      {"root not a sheet", project("a.kicad_pro", {{"a.kicad_pro", "{}"}}), 400, "root \"a.kicad_pro\" is not a .kicad_sch file"},
      {"unknown member", json{{"root", "a.kicad_sch"}, {"files", one}, {"zz", 1}}.dump(), 400, "unknown member \"zz\"; expected \"root\" and \"files\""},
      {"parent part", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"../x.kicad_sch", ""}}), 400, "file name \"../x.kicad_sch\": a part is \"..\""},
      {"absolute", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"/etc/x.kicad_sch", ""}}), 400, "file name \"/etc/x.kicad_sch\": an absolute path"},
      {"empty part", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"s//x.kicad_sch", ""}}), 400, "file name \"s//x.kicad_sch\": an empty part"},
      {"bad extension", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"run.sh", ""}}), 400, "file name \"run.sh\": not a .kicad_sch, .kicad_pro or .kicad_wks file"},
      {"no name", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"s/.kicad_sch", ""}}), 400, "file name \"s/.kicad_sch\": no name before the extension"},
      {"backslash", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"s\\x.kicad_sch", ""}}), 400, "file name \"s\\\\x.kicad_sch\": a backslash"},
      {"control character", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"s\nx.kicad_sch", ""}}), 400, "file name \"s\\u000ax.kicad_sch\": a control character"},
      {"nine levels", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"1/2/3/4/5/6/7/8/x.kicad_sch", ""}}), 400, "file name \"1/2/3/4/5/6/7/8/x.kicad_sch\": more than 8 levels"},
      {"file used as a folder", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"a.kicad_sch/b.kicad_sch", ""}}), 400, "file name \"a.kicad_sch/b.kicad_sch\": \"a.kicad_sch\" is a file, not a folder"},
      {"value not a string", project("a.kicad_sch", {{"a.kicad_sch", ""}, {"b.kicad_sch", json::object()}}), 400, "file \"b.kicad_sch\": the value is an object, not a string"},
      {"duplicate file", R"({"root":"a.kicad_sch","files":{"a.kicad_sch":"","a.kicad_sch":""}})", 400, "file name \"a.kicad_sch\" appears twice"},
      {"empty body", "", 400, "empty request body: expected a JSON object of the project's files"},
      {"gzip that is not", project("a.kicad_sch", one), 400, "the body is not valid gzip data", "gzip"},
      {"other encoding", project("a.kicad_sch", one), 415, "Content-Encoding \"br\" is not supported; send the body as is or gzip", "br"},
      {"unreadable root", project("a.kicad_sch", {{"a.kicad_sch", "exit 3"}}), 422, "kicad-cli cannot read the root sheet: stand-in; failure"},
      {"timeout", project("a.kicad_sch", {{"a.kicad_sch", "sleep 30"}}), 504, "kicad-cli did not finish within 5 s and was stopped"},
  };
  auto client = service_->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.encoding.empty()) headers.emplace("Content-Encoding", c.encoding);
    auto r = client.Post(kProjectPath, headers, c.body, "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      std::string names;
      for (const auto& n : sheet_names(r->body)) names += (names.empty() ? "" : "|") + n;
      EXPECT_EQ(names, c.answer) << r->body;
    } else {
      EXPECT_EQ(r->body, c.answer + "\n");
      EXPECT_TRUE(is_one_line_reason(r));
    }
  }
  // Files are written exactly as named, each in its folder, and kicad-cli
  // gets the root as an absolute path inside the private directory.
  auto r = client.Post(kProjectPath, project("-x.kicad_sch", {{"-x.kicad_sch", "<svg><path/></svg>"},
                                                               {"s p/a+b.kicad_sch", "y"},
                                                               {"s p/t/c.kicad_wks", "z"}}),
                       "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["sheets"]["-x"], "<svg><path/></svg>");
  std::vector<std::string> lines;
  std::istringstream call(read_whole(standin_ / "call"));
  for (std::string line; std::getline(call, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 9u);
  const fs::path dir = fs::path(lines[4]).parent_path();
  EXPECT_EQ(dir.parent_path(), tmp_);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"sch", "export", "svg", "--output", (dir / "out").string(),
                                      (dir / "project" / "-x.kicad_sch").string()}));
  EXPECT_EQ(read_whole(standin_ / "files"), "./-x.kicad_sch\n./s p/a+b.kicad_sch\n./s p/t/c.kicad_wks\n");
  EXPECT_TRUE(service_->logged("POST /kicad/sch/export/project/svg 415 ")) << service_->log();
}

// Identical project posts while one export runs share it.
// Clients that take the answer as it is and clients that ask for gzip share
// one export; each gets the answer in the form it asked for.
TEST_F(PatientStandInService, ConcurrentIdenticalProjectsShareOneExport) {
  const std::string body = project_body("a.kicad_sch", {{"a.kicad_sch", "nap 1"}, {"b.kicad_sch", "x"}});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, gzip = i % 2 == 1] {
      auto client = service_->client();
      client.set_decompress(false);
      auto r = client.Post(kProjectPath, {{"Accept-Encoding", gzip ? "gzip" : "identity"}}, body, "application/json");
      if (!r || r->status != 200 || (r->get_header_value("Content-Encoding") == "gzip") != gzip) return;
      std::string text = r->body;
      if (gzip && gunzip_bounded(r->body, 1 << 20, text) != GunzipStatus::kOk) return;
      if (sheet_names(text) == std::set<std::string>{"sheet"}) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(standin_runs(standin_), 1u);
}

// The peak resident memory of a process in KiB (VmHWM), or -1.
long peak_kib(pid_t pid) {
  std::istringstream status(read_whole("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends only the head of a POST to `path` announcing `length` bytes of body
// and returns what the service answers within a second (it closes the
// connection after a refusal).
std::string reply_to_head(int port, const std::string& path, std::size_t length) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "cannot connect";
  }
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  std::string reply;
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1000) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// The body limits with their defaults: 16 MiB for a sheet, 64 MiB for a
// project as sent and after decompression.
class DefaultLimitsService : public StandInService {
 protected:
  std::vector<std::string> options() const override { return {}; }
};

TEST_F(DefaultLimitsService, ProjectBodyLimits) {
  // A gigabyte of JSON in a megabyte of gzip stops at the bound.
  const std::string bomb = testing::gzip_of_project(std::size_t{1} << 30);
  ASSERT_LT(bomb.size(), 2u << 20);
  auto r = service_->client().Post(kProjectPath, {{"Content-Encoding", "gzip"}}, bomb, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "request body too large: more than 67108864 bytes after decompression\n");
  // A gigabyte of zeros is no JSON: refused at its first bytes, as it inflates.
  r = service_->client().Post(kProjectPath, {{"Content-Encoding", "gzip"}}, testing::gzip_of_zeros(std::size_t{1} << 30),
                              "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "the body is not valid JSON (at byte 0)\n");
  // Inflating either body whole would take a gigabyte; held to the bound, the
  // service stays far below (about 200 MiB, 400 MiB with the sanitizers'
  // bookkeeping).
  EXPECT_LT(peak_kib(service_->pid()), 600 * 1024) << "the service's peak memory";

  // 20 MiB: too large for a sheet, read and parsed as a project (which stops
  // at the unknown member after the sheet's text).
  const std::string big(20 << 20, 'a');
  const std::string refused = "HTTP/1.1 413 Payload Too Large\r\n";
  EXPECT_TRUE(reply_to_head(service_->port(), kExportPath, big.size()).starts_with(refused));
  r = service_->client().Post(
      kProjectPath, json{{"root", "a.kicad_sch"}, {"files", {{"a.kicad_sch", big}}}, {"zz", 1}}.dump(),
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "unknown member \"zz\"; expected \"root\" and \"files\"\n");

  // One byte over 64 MiB is refused from its Content-Length, unread; 64 MiB
  // itself is waited for.
  const std::string reply = reply_to_head(service_->port(), kProjectPath, (64 << 20) + 1);
  EXPECT_TRUE(reply.starts_with(refused)) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nrequest body too large\n")) << reply;
  EXPECT_EQ(reply_to_head(service_->port(), kProjectPath, 64 << 20), "");
}


// ---- who may ask, how much the bodies hold, how fast they must come ---------

// Everything the service sends on `fd` until it closes the connection (or
// nothing arrives for 30 s).
std::string read_until_closed(int fd) {
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 30000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

// Sends `request` exactly as given and returns the whole reply.
std::string exchange(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "cannot connect";
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    reply = read_until_closed(fd);
  }
  ::close(fd);
  return reply;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

class AccessService : public StandInService {
 protected:
  std::vector<std::string> options() const override { return {"--allow-host", "viewer.lan", "--allow-host", "Other.Lan"}; }
};

// A page of another site (DNS rebinding, or a fetch or form post from the
// user's browser) is refused before its body is read; our own clients,
// which send neither Origin nor Sec-Fetch-Site, are served.
TEST_F(AccessService, RefusesOtherHostsAndWebPages) {
  const std::string port = std::to_string(service_->port());
  struct Case {
    const char* headers;  // PORT stands for the service's port
    int status;
  };
  const Case cases[] = {
      {"", 200},
      {"Host: 127.0.0.1:PORT\r\n", 200},
      {"Host: [::1]:PORT\r\n", 200},
      {"Host: localhost:PORT\r\n", 200},
      {"Host: app.localhost\r\n", 200},
      {"Host: viewer.lan:PORT\r\n", 200},
      {"Host: OTHER.lan\r\n", 200},
      {"Host: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: none\r\n", 200},
      {"Host: evil.example:PORT\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"Host: viewer.lan.evil.example\r\n", 403},
      {"Host: 127.0.0.1:PORT\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1:PORT\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: same-site\r\n", 403},
  };
  for (const Case& c : cases) {
    const std::string headers = replace_all(c.headers, "PORT", port);
    SCOPED_TRACE(headers);
    const std::string reply = exchange(service_->port(), "GET /health HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply;
  }

  // The rebinding attack as a browser sends it: refused unread, nothing runs.
  const std::string attack = "POST /kicad/sch/export/svg HTTP/1.1\r\nHost: evil.example:" + port +
                             "\r\nOrigin: http://evil.example:" + port +
                             "\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 11\r\n\r\n(kicad_sch)";
  const std::string reply = exchange(service_->port(), attack);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nforbidden: a request for another host name or from a web page\n")) << reply;
  EXPECT_FALSE(fs::exists(standin_ / "pids"));
  // The same post from a page of the service's own origin is served.
  const std::string own = replace_all(attack, "evil.example", "localhost");
  EXPECT_TRUE(exchange(service_->port(), replace_all(own, "cross-site", "same-origin")).starts_with("HTTP/1.1 200 "));
}

// Whether process `pid` has a child (the service: an export runs).
bool has_child(pid_t pid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = read_whole(e.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) return true;
  }
  return false;
}

class BudgetService : public StandInService {
 protected:
  std::vector<std::string> options() const override {
    return {"--body-budget-bytes", "150000", "--export-timeout-seconds", "60"};
  }
};

// Bodies as sent, inflated and parsed share one budget: a body announced
// beyond it is refused unread, one that inflates beyond it is refused as it
// inflates, and the files an export holds stay charged until it is done.
TEST_F(BudgetService, BodiesInFlightShareOneBudget) {
  const std::string busy = "too many request bodies in progress; try again later\n";
  for (const char* path : {kExportPath, kProjectPath}) {
    const std::string reply = reply_to_head(service_->port(), path, 150001);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nRetry-After: 1\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + busy)) << reply;
  }

  auto client = service_->client();
  const std::string inflates = project_body("a.kicad_sch", {{"a.kicad_sch", std::string(1 << 20, 'a')}});
  auto r = client.Post(kProjectPath, {{"Content-Encoding", "gzip"}}, gzip_compress(inflates), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->get_header_value("Retry-After"), "1");
  EXPECT_EQ(r->body, busy);

  // 40 kB held by a running export; another 40 kB body (plus twice its
  // text while it is parsed) does not fit beside it, and does once the
  // export is done.
  const std::string filler(40000, 'x');
  const std::string first = project_body("a.kicad_sch", {{"a.kicad_sch", "nap 2"}, {"b.kicad_sch", filler}});
  const std::string second = project_body("c.kicad_sch", {{"c.kicad_sch", "x"}, {"d.kicad_sch", filler}});
  std::string first_answer = "none";
  std::thread running([&] {
    auto answer = service_->client().Post(kProjectPath, first, "application/json");
    if (answer) first_answer = std::to_string(answer->status) + " " + answer->body.substr(0, 200);
  });
  EXPECT_TRUE(eventually([&] { return has_child(service_->pid()); }, 10s));
  r = client.Post(kProjectPath, second, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503) << r->body;
  running.join();
  EXPECT_TRUE(first_answer.starts_with("200 ")) << first_answer;
  r = client.Post(kProjectPath, second, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

class QuickTimeoutService : public StandInService {
 protected:
  std::vector<std::string> options() const override {
    return {"--request-timeout-seconds", "1", "--max-connections", "4"};
  }
};

// Four clients announce 64 MiB bodies and trickle them a byte at a time:
// after the second of grace each falls behind 64 KiB/s and gets 408, so the
// service is free again. A body that keeps pace is taken.
TEST_F(QuickTimeoutService, TrickledBodiesAreCutOff) {
  const std::string head = "POST /kicad/sch/export/project/svg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(64 << 20) + "\r\n\r\n";
  std::vector<std::string> replies(4);
  std::vector<std::thread> tricklers;
  for (auto& reply : replies) {
    tricklers.emplace_back([&] {
      const int fd = connect_to(service_->port());
      if (fd < 0) return;
      bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      // One byte every 100 ms, for 30 s at most.
      for (int i = 0; sent && i < 300; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
          reply = read_until_closed(fd);
          break;
        }
        sent = ::send(fd, i == 0 ? "{" : " ", 1, MSG_NOSIGNAL) == 1;
      }
      if (reply.empty()) reply = read_until_closed(fd);
      ::close(fd);
    });
  }
  for (auto& t : tricklers) t.join();
  for (const auto& reply : replies) EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
  // A trickler sees its answer before the service counts its connection as
  // ended: wait until a new connection is taken again.
  auto client = service_->client();
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(client.Get("/health")); }, 10s));

  // 256 KiB in four parts 300 ms apart: each part earns a second.
  const std::string body = project_body("a.kicad_sch", {{"a.kicad_sch", std::string(256 << 10, 'a')}});
  const int fd = connect_to(service_->port());
  ASSERT_GE(fd, 0);
  const std::string post = "POST /kicad/sch/export/project/svg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
  const std::size_t part = body.size() / 4 + 1;
  for (std::size_t at = 0; at < body.size(); at += part) {
    if (at > 0) std::this_thread::sleep_for(300ms);
    const std::size_t n = std::min(part, body.size() - at);
    ASSERT_EQ(::send(fd, body.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
  }
  const std::string reply = read_until_closed(fd);
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);
}

// ---- the cache folder --------------------------------------------------------

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

// The file a cache writes for `key` with an entry of `svg`: what another
// user would copy in to forge an entry.
std::string entry_file_for(const std::string& key, const std::string& svg) {
  testing::TempDir scratch("quor-export-test");
  ExportCache cache(1 << 20, scratch.path.string());
  if (cache.open()) return {};
  const auto entry = ExportCache::make_entry(svg);
  cache.put(key, entry);
  cache.persist(key, entry);
  return read_whole(own_folder(scratch.path) / (key + ".entry"));
}

// A shared folder such as /tmp: the cache makes a private folder of its own
// in it and removes nothing else, whatever its name or age.
TEST(ExportCacheFolder, LeavesWhatItDidNotMakeAlone) {
  testing::TempDir scratch("quor-export-test");
  const fs::path shared = scratch.path / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
  write_whole(shared / "notes.tmp-draft.txt", "draft");
  fs::last_write_time(shared / "notes.tmp-draft.txt", an_hour_ago);
  const std::string key(64, 'e');
  {
    ExportCache cache(1 << 20, shared.string());
    ASSERT_FALSE(cache.open());
    EXPECT_EQ(cache.folder(), own_folder(shared).string());
    EXPECT_EQ(mode_of(own_folder(shared)), fs::perms::owner_all);
  }
  // Left in its own folder: a foreign file and an interrupted write of its own.
  write_whole(own_folder(shared) / "keep.tmp-1", "x");
  fs::last_write_time(own_folder(shared) / "keep.tmp-1", an_hour_ago);
  write_whole(own_folder(shared) / (key + ".entry.tmp-123"), "partial");
  ExportCache cache(1 << 20, shared.string());
  ASSERT_FALSE(cache.open());
  EXPECT_EQ(entries(shared), (std::vector<std::string>{"notes.tmp-draft.txt", ExportCache::kFolderName}));
  EXPECT_EQ(mode_of(shared), fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(entries(own_folder(shared)), (std::vector<std::string>{"keep.tmp-1", "lock"}));
}

// A folder someone else could have written is not trusted: the cache stays
// in memory, a forged entry in it is neither served nor removed.
TEST(ExportCacheFolder, RefusesFoldersOthersControl) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string key(64, 'f');
  const std::string forged = entry_file_for(key, "<svg><text>forged</text></svg>");
  ASSERT_FALSE(forged.empty());
  const std::string me = "uid " + std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<void(const fs::path& parent)> setup;
    std::string why;
  };
  const Case cases[] = {
      {"folder of another user", [](const fs::path& p) { ASSERT_EQ(::chown(own_folder(p).c_str(), 12345, 12345), 0); },
       "it belongs to uid 12345, not this user (" + me + ")"},
      {"group can write it", [](const fs::path& p) { fs::permissions(own_folder(p), fs::perms::owner_all | fs::perms::group_all); },
       "group or others can write it (mode 0770)"},
      {"others can write it", [](const fs::path& p) { fs::permissions(own_folder(p), fs::perms::owner_all | fs::perms::others_write); },
       "group or others can write it (mode 0702)"},
      {"parent of another user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 12345, 12345), 0); },
       "PARENT belongs to uid 12345, not this user (" + me + ") or root"},
      {"parent open to all without sticky bit", [](const fs::path& p) { fs::permissions(p, fs::perms::all); },
       "PARENT can be written by others and has no sticky bit (mode 0777)"},
      {"folder is a link", [](const fs::path& p) {
         fs::rename(own_folder(p), p / "elsewhere");
         fs::create_directory_symlink(p / "elsewhere", own_folder(p));
       }, "not a folder (a link or a file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch("quor-export-test");
    const fs::path parent = scratch.path / "cache";
    fs::create_directories(own_folder(parent));
    fs::permissions(parent, fs::perms::owner_all);
    fs::permissions(own_folder(parent), fs::perms::owner_all);
    write_whole(own_folder(parent) / (key + ".entry"), forged);
    c.setup(parent);
    ExportCache cache(1 << 20, parent.string());
    const auto problem = cache.open();
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "cannot use the cache folder " + own_folder(parent).string() + ": " +
                            replace_all(c.why, "PARENT", parent.string()));
    EXPECT_TRUE(cache.folder().empty());
    EXPECT_FALSE(cache.get(key));
    EXPECT_EQ(read_whole(own_folder(parent) / (key + ".entry")), forged);
  }
}

// Entries are read only as regular files of this user, never through a
// link, never from a device or a pipe, never beyond the bound; whether they
// were there at the start or replaced later.
TEST(ExportCacheFolder, ReadsOnlyItsOwnRegularFilesWithinTheBound) {
  testing::TempDir scratch("quor-export-test");
  const fs::path parent = scratch.path / "cache";
  std::vector<std::string> keys;
  for (char c : std::string("123456")) keys.emplace_back(64, c);
  const std::string svg = "<svg><path d=\"M1 2\"/></svg>";
  {
    ExportCache cache(1 << 20, parent.string());
    ASSERT_FALSE(cache.open());
    for (const auto& k : keys) {
      const auto e = ExportCache::make_entry(svg);
      cache.put(k, e);
      cache.persist(k, e);
    }
  }
  const auto file = [&](int i) { return own_folder(parent) / (keys[static_cast<std::size_t>(i)] + ".entry"); };
  const auto replace_by_link = [&](int i) {
    fs::remove(file(i));
    fs::create_symlink("/dev/zero", file(i));
  };
  replace_by_link(0);
  fs::remove(file(1));
  ASSERT_EQ(::mkfifo(file(1).c_str(), 0600), 0);
  fs::resize_file(file(2), std::uintmax_t{4} << 30);  // sparse, far beyond the bound
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file(3).c_str(), 12345, 12345), 0);
  }

  ExportCache cache(1 << 20, parent.string());
  ASSERT_FALSE(cache.open());
  replace_by_link(4);  // after the folder was indexed
  for (int i = 0; i < 5; ++i) {
    if (i == 3 && ::geteuid() != 0) continue;
    EXPECT_FALSE(cache.get(keys[static_cast<std::size_t>(i)])) << i;
  }
  ASSERT_TRUE(cache.get(keys[5]));
  EXPECT_EQ(cache.get(keys[5])->svg(), svg);
}

// One cache at a time per folder, so two services never share one bound:
// the second keeps its cache in memory and says so.
TEST(ExportCacheFolder, OneCacheAtATimePerFolder) {
  testing::TempDir scratch("quor-export-test");
  const fs::path parent = scratch.path / "cache";
  const std::string key(64, 'a');
  const auto entry = ExportCache::make_entry("<svg/>");
  auto first = std::make_unique<ExportCache>(1 << 20, parent.string());
  ASSERT_FALSE(first->open());
  ExportCache second(1 << 20, parent.string());
  const auto problem = second.open();
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem, "cannot use the cache folder " + own_folder(parent).string() +
                          ": it is in use by another quor-sheet-export");
  EXPECT_TRUE(second.folder().empty());
  second.put(key, entry);
  second.persist(key, entry);
  EXPECT_TRUE(entry_files(own_folder(parent)).empty());
  first.reset();
  EXPECT_FALSE(ExportCache(1 << 20, parent.string()).open());  // free again

  // The same with two services.
  const std::map<std::string, std::string> env{{"TMPDIR", scratch.path.string()}};
  ServiceProcess a({"--cache-dir", parent.string()}, env);
  ServiceProcess b({"--cache-dir", parent.string()}, env);
  ASSERT_GT(a.port(), 0) << a.log();
  ASSERT_GT(b.port(), 0) << b.log();
  EXPECT_NE(b.log().find("quor-sheet-export: cannot use the cache folder " + own_folder(parent).string() +
                         ": it is in use by another quor-sheet-export; the cache stays in memory\n"),
            std::string::npos)
      << b.log();
  EXPECT_EQ(a.log().find("cannot use"), std::string::npos) << a.log();
}

}  // namespace
}  // namespace quor
