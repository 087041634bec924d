#include "kicad_sch/export_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kicad_sch/export_transport.h"
#include "sch_parse/hierarchy.h"
#include "tests/support/loopback.h"
#include "tests/support/loopback_http.h"
#include "util/gzip.h"
#include "util/process.h"

// Cases are written with designated initializers that leave the other
// members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quor {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "quor-sheet-export: ";
constexpr std::string_view kEndpoint = "/kicad/sch/export/svg";
constexpr std::size_t kLimit = 10'485'760;
const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M 0 0 L 1 1"/></svg>)";

bool starts_with(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_.c_str(), v->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

struct Seen {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
};

// What the server answers on one path. `stall_head` holds the answer back
// until the server is torn down; `stall_body` sends the head and the first
// half of the body, then holds back the rest.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "image/svg+xml";
  std::string location;  // "{base}" is replaced by the server's base
  std::string content_encoding;
  std::chrono::milliseconds delay{0};
  bool stall_head = false;
  bool stall_body = false;
};

// A cpp-httplib server (plain or TLS) on a free loopback port, running on
// its own thread for the lifetime of the object. It records every request
// and answers from a table of paths; unknown paths get 404.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                          std::string scheme = "http")
      : http_(std::move(server), std::move(scheme)) {
    httplib::Server& http = http_.server();
    http.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_keep_alive_timeout(1);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    http.Get(".*", handler);
    http.Post(".*", handler);
    http.set_logger([this](const httplib::Request&, const httplib::Response& res) {
      std::lock_guard lock(mutex_);
      sent_.push_back({res.get_header_value("Content-Encoding"), res.body.size()});
      cv_.notify_all();
    });
    http_.start();
    base_ = http_.base();
  }

  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    http_.stop();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  const std::string& base() const { return base_; }
  int port() const { return http_.port(); }

  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    const auto at = a.location.find("{base}");
    if (at != std::string::npos) a.location.replace(at, 6, base_);
    answers_[path] = std::move(a);
  }

  std::vector<Seen> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Content-Encoding and size (as sent, after compression) of the first
  // answer, waiting for the server to log it.
  std::pair<std::string, std::size_t> first_sent() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [this] { return !sent_.empty(); });
    return sent_.empty() ? std::pair<std::string, std::size_t>{} : sent_.front();
  }

 private:
  void stall() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [this] { return released_; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.body, req.headers});
      const auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      a = it->second;
    }
    std::this_thread::sleep_for(a.delay);
    if (a.stall_head) stall();
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    if (!a.content_encoding.empty()) res.set_header("Content-Encoding", a.content_encoding);
    if (a.stall_body) {
      res.set_content_provider(a.body.size() * 2, a.content_type,
                               [this, a](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(a.body.data(), a.body.size());
                                 stall();
                                 return false;
                               });
      return;
    }
    res.set_content(a.body, a.content_type);
  }

  std::string base_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  std::vector<std::pair<std::string, std::size_t>> sent_;
  testing::LoopbackHttp http_;
};

// A loopback port with nothing listening on it (bound, never listening, so
// no one else gets it while the object lives).
class DeadPort {
 public:
  DeadPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DeadPort() { close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The exchange as with a service on another machine: the loopback server
// stands in for it, so bodies are compressed as they would be there.
Result<std::string> export_from(const std::string& base, std::string_view sheet = "(kicad_sch)",
                                std::chrono::milliseconds deadline = 30s) {
  ExportOptions options;
  options.base = base;
  options.deadline = deadline;
  options.compress_on_loopback = true;
  return export_sheet_svg(sheet, options);
}

TEST(ExportServiceOptions, SettingAndTrailingSlashes) {
  const ExportOptions unset = export_service_options(nullptr);
  ASSERT_TRUE(unset.base);
  const std::string fallback = *unset.base;
  EXPECT_EQ(unset.base_source, BaseSource::kBuiltIn);
  EXPECT_TRUE(starts_with(fallback, "http")) << fallback;
  EXPECT_FALSE(fallback.ends_with("/")) << fallback;

  struct Case {
    std::string value;
    std::string expected;
    BaseSource source = BaseSource::kEnvironment;
  };
  const Case cases[] = {
      {"http://h:1", "http://h:1"},
      {"http://h:1//", "http://h:1"},
      {"https://h/api///", "https://h/api"},
      {"", ""},
      {"///", ""},
      {" http://h:1/ ", " http://h:1/ "},                           // nothing but "/" is trimmed
      {"http://h:1/\xff", fallback, BaseSource::kBuiltIn},          // not valid UTF-8: the default
      {"http://h:1/\xed\xa0\x80", fallback, BaseSource::kBuiltIn},  // a surrogate is not valid either
  };
  for (const auto& c : cases) {
    const ExportOptions options = export_service_options(c.value.c_str());
    EXPECT_EQ(options.base, c.expected) << "value: " << c.value;
    EXPECT_EQ(options.base_source, c.source) << "value: " << c.value;
  }
}

TEST(ExportSheetSvg, PostsTheSheetUnchangedAndReturnsTheDrawing) {
  // Over 1 MB, so a client that sent "Expect: 100-continue" would show it.
  std::string big = "(kicad_sch (version 20231120) \"\xc3\xa9\\\"\" \r\n";
  big.push_back('\0');
  big.append(2'000'000, 'x');
  // An empty view has no data pointer; nothing may be read from elsewhere.
  for (const std::string_view sheet : {std::string_view(big), std::string_view()}) {
    SCOPED_TRACE(sheet.size());
    LoopbackServer server;
    server.answer(std::string(kEndpoint), {.body = kSvg});
    const auto svg = export_from(server.base(), sheet);
    ASSERT_TRUE(svg) << svg.error().message;
    EXPECT_EQ(*svg, kSvg);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kEndpoint);
    EXPECT_TRUE(r.body == sheet) << "body differs, size " << r.body.size();
    const auto header = [&](const char* name) {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? std::string("<absent>") : it->second;
    };
    EXPECT_EQ(header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.headers.count("Content-Type"), 1u);
    EXPECT_EQ(header("Accept-Encoding"), "gzip");
    EXPECT_EQ(header("Accept"), "*/*");
    EXPECT_EQ(header("Content-Length"), std::to_string(sheet.size()));
    EXPECT_EQ(header("User-Agent"), "quor-schematic-viewer/0.1.0");
    EXPECT_EQ(header("Authorization"), "<absent>");
    EXPECT_EQ(header("Expect"), "<absent>");
    EXPECT_EQ(header("X-Sheet-Name"), "<absent>");
    EXPECT_EQ(header("Host"), server.base().substr(7));
  }
}

// The sheet's file name goes along, cut to its last part and
// percent-encoded; a name without the extension gets it. (The loopback
// server decodes percent-encoded header values; a line break sent as is
// would end the header instead.)
TEST(ExportSheetSvg, SendsTheSheetName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/a/proj/rectifier.kicad_sch", "rectifier.kicad_sch"},
      {"rectifier", "rectifier.kicad_sch"},
      {"my sheet.kicad_sch", "my sheet.kicad_sch"},
      {"caf\xc3\xa9\r\nX-Evil: 1\r\n.kicad_sch", "caf\xc3\xa9\r\nX-Evil: 1\r\n.kicad_sch"},
  };
  for (const auto& [name, sent] : cases) {
    SCOPED_TRACE(name);
    LoopbackServer server;
    server.answer(std::string(kEndpoint), {.body = kSvg});
    ExportOptions options;
    options.base = server.base();
    options.sheet_name = name;
    ASSERT_TRUE(export_sheet_svg("(kicad_sch)", options));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto it = seen[0].headers.find("X-Sheet-Name");
    ASSERT_NE(it, seen[0].headers.end());
    EXPECT_EQ(it->second, sent);
    EXPECT_EQ(seen[0].headers.count("X-Evil"), 0u);
  }
}

// Answers to the single POST that end the exchange without a redirect.
TEST(ExportSheetSvg, FinalAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    std::string expected_svg;    // on success
    std::string expected_error;  // exact message; "{url}" is the endpoint URL
  };
  const std::string invalid_utf8 = "<svg><path d=\"\xff\"/>\xe2\x82</svg>\xc3";
  const Case cases[] = {
      {"500", {.status = 500, .body = kSvg}, "", "quor-sheet-export: {url}: status code 500"},
      {"404", {.status = 404, .body = "not here"}, "", "quor-sheet-export: {url}: status code 404"},
      {"empty body", {.body = ""}, "", "quor-sheet-export returned an empty sheet"},
      {"no path element",
       {.body = "<svg><rect/><pat/></svg>"},
       "",
       "quor-sheet-export returned an empty sheet"},
      {"invalid UTF-8", {.body = invalid_utf8}, "<svg><path d=\"\uFFFD\"/>\uFFFD</svg>\uFFFD", ""},
      {"plain text type", {.body = kSvg, .content_type = "text/plain"}, kSvg, ""},
      {"307 not followed",
       {.status = 307, .body = "", .location = "/svg"},
       "",
       "quor-sheet-export returned an empty sheet"},
      {"308 not followed",
       {.status = 308, .body = "", .location = "/svg"},
       "",
       "quor-sheet-export returned an empty sheet"},
      {"307 body is the answer", {.status = 307, .body = kSvg, .location = "/svg"}, kSvg, ""},
      {"302 without location", {.status = 302, .body = kSvg}, kSvg, ""},
      {"399 is no redirect", {.status = 399, .body = kSvg, .location = "/svg"}, kSvg, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.answer(std::string(kEndpoint), c.answer);
    server.answer("/svg", {.body = "<svg><path/></svg>"});
    const auto got = export_from(server.base());
    if (c.expected_error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.expected_svg);
    } else {
      ASSERT_FALSE(got);
      std::string expected = c.expected_error;
      if (auto at = expected.find("{url}"); at != std::string::npos) {
        expected.replace(at, 5, server.base() + std::string(kEndpoint));
      }
      EXPECT_EQ(got.error().message, expected);
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ExportSheetSvg, Redirects) {
  struct Hop {
    std::string path;
    Answer answer;
  };
  struct Case {
    const char* name;
    std::vector<Hop> hops;
    std::vector<std::string> expected_requests;  // "METHOD path"
    bool ok;
    std::string expected_error;  // exact, or with a trailing "*" a prefix; "{base}" is the server base
  };
  const std::string ep(kEndpoint);
  const auto redirect = [](int status, std::string to) { return Answer{.status = status, .location = to}; };
  const Answer svg{.body = kSvg};
  const Case cases[] = {
      {"302 repeated as GET",
       {{ep, redirect(302, "/svg")}, {"/svg", svg}},
       {"POST " + ep, "GET /svg"},
       true,
       ""},
      {"303 absolute",
       {{ep, redirect(303, "{base}/svg")}, {"/svg", svg}},
       {"POST " + ep, "GET /svg"},
       true,
       ""},
      {"301 relative",
       {{ep, redirect(301, "drawing.svg")}, {"/kicad/sch/export/drawing.svg", svg}},
       {"POST " + ep, "GET /kicad/sch/export/drawing.svg"},
       true,
       ""},
      {"four hops followed",
       {{ep, redirect(302, "/r1")},
        {"/r1", redirect(302, "/r2")},
        {"/r2", redirect(301, "/r3")},
        {"/r3", redirect(303, "/r4")},
        {"/r4", svg}},
       {"POST " + ep, "GET /r1", "GET /r2", "GET /r3", "GET /r4"},
       true,
       ""},
      {"fifth redirect answer fails",
       {{ep, redirect(302, "/r1")},
        {"/r1", redirect(302, "/r2")},
        {"/r2", redirect(302, "/r3")},
        {"/r3", redirect(302, "/r4")},
        {"/r4", redirect(302, "/r5")},
        {"/r5", svg}},
       {"POST " + ep, "GET /r1", "GET /r2", "GET /r3", "GET /r4"},
       false,
       "quor-sheet-export: {base}/r4: too many redirects*"},
      {"error status after a redirect",
       {{ep, redirect(302, "/broken")}, {"/broken", {.status = 503}}},
       {"POST " + ep, "GET /broken"},
       false,
       "quor-sheet-export: {base}/broken: status code 503 (redirected from {base}/kicad/sch/export/svg)"},
      {"307 after a GET is final too",
       {{ep, redirect(302, "/r1")}, {"/r1", redirect(307, "/svg")}, {"/svg", svg}},
       {"POST " + ep, "GET /r1"},
       false,
       "quor-sheet-export returned an empty sheet"},
      {"to ftp refused",
       {{ep, redirect(302, "ftp://127.0.0.1:1/x")}},
       {"POST " + ep},
       false,
       "quor-sheet-export: ftp://127.0.0.1:1/x: Unsupported protocol*"},
      {"to file refused",
       {{ep, redirect(302, "file:///etc/hostname")}},
       {"POST " + ep},
       false,
       "quor-sheet-export: file:///etc/hostname: Unsupported protocol*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    for (const auto& hop : c.hops) server.answer(hop.path, hop.answer);
    const auto got = export_from(server.base());
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, kSvg);
    } else {
      ASSERT_FALSE(got);
      std::string expected = c.expected_error;
      for (auto at = expected.find("{base}"); at != std::string::npos; at = expected.find("{base}")) {
        expected.replace(at, 6, server.base());
      }
      if (expected.ends_with("*")) {
        expected.pop_back();
        EXPECT_TRUE(starts_with(got.error().message, expected)) << got.error().message;
      } else {
        EXPECT_EQ(got.error().message, expected);
      }
    }
    std::vector<std::string> requests;
    for (const auto& r : server.requests()) {
      requests.push_back(r.method + " " + r.path);
      if (r.method == "GET") {
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.headers.count("Content-Type"), 0u);
        EXPECT_EQ(r.headers.count("Content-Length"), 0u);
      }
    }
    EXPECT_EQ(requests, c.expected_requests);
  }
}

// The limit applies to the decoded body. "image/svg+xml" answers are gzip
// encoded by the server because the client accepts gzip.
TEST(ExportSheetSvg, BodySizeLimitAfterDecoding) {
  struct Case {
    const char* name;
    std::size_t size;
    const char* content_type;
    bool gzip;
    bool ok;
  };
  const Case cases[] = {
      {"plain at the limit", kLimit, "application/octet-stream", false, true},
      {"plain one byte over", kLimit + 1, "application/octet-stream", false, false},
      {"gzip at the limit", kLimit, "image/svg+xml", true, true},
      {"gzip inflating one byte over", kLimit + 1, "image/svg+xml", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "<svg><path d=\"M 0 0\"/>";
    body.resize(c.size, ' ');
    LoopbackServer server;
    server.answer(std::string(kEndpoint), {.body = body, .content_type = c.content_type});
    const auto got = export_from(server.base());
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(*got == body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message,
                "quor-sheet-export: " + server.base() + std::string(kEndpoint) + ": the answer is too big");
      EXPECT_EQ(got.error().causes,
                std::vector<std::string>{"the drawing is larger than the limit of 10 MiB (10485760 bytes)"});
    }
    const auto [encoding, sent_size] = server.first_sent();
    EXPECT_EQ(encoding, c.gzip ? "gzip" : "");
    if (c.gzip) {
      EXPECT_LT(sent_size, 1'000'000u);
    }
  }
}

TEST(ExportSheetSvg, BrokenGzipIsABodyReadError) {
  LoopbackServer server;
  server.answer(std::string(kEndpoint), {.body = std::string(4000, 'x'),
                                         .content_type = "application/octet-stream",
                                         .content_encoding = "gzip"});
  const auto got = export_from(server.base());
  ASSERT_FALSE(got);
  EXPECT_FALSE(starts_with(got.error().message, kPrefix)) << got.error().message;
  EXPECT_TRUE(contains(got.error().message, "Content or Transfer-Encoding")) << got.error().message;
}

// A stall before the head is a failure of the exchange (prefixed); a stall
// inside the body is a failure to read the body (not prefixed). The deadline
// also covers the redirect hops together.
TEST(ExportSheetSvg, DeadlineCoversTheWholeExchange) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Answer>> answers;
    bool prefixed;
  };
  const std::string ep(kEndpoint);
  const Case cases[] = {
      {"stall before the head", {{ep, {.body = kSvg, .stall_head = true}}}, true},
      {"stall inside the body",
       {{ep, {.body = kSvg, .content_type = "application/octet-stream", .stall_body = true}}},
       false},
      // Each hop alone fits the deadline; together they do not.
      {"slow redirect hops",
       {{ep, {.status = 302, .location = "/svg", .delay = 300ms}}, {"/svg", {.body = kSvg, .delay = 300ms}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    for (const auto& [path, a] : c.answers) server.answer(path, a);
    const auto got = export_from(server.base(), "(kicad_sch)", 500ms);
    ASSERT_FALSE(got);
    const std::string& m = got.error().message;
    EXPECT_EQ(starts_with(m, kPrefix), c.prefixed) << m;
    EXPECT_TRUE(contains(m, "Timeout was reached") || contains(m, "timed out")) << m;
    EXPECT_TRUE(contains(m, server.base())) << m;
    if (c.prefixed) {
      EXPECT_EQ(got.error().causes,
                std::vector<std::string>{"no complete answer within 500 ms: check that the export service is "
                                         "running and not overloaded"});
    }
  }
}

// An error answer's body is the service's reason: its first 500 bytes as
// one line of text, without control characters.
TEST(ExportSheetSvg, ErrorAnswersCarryTheServiceReason) {
  struct Case {
    const char* name;
    Answer answer;
    std::vector<std::string> causes;
  };
  std::string e_acute_250;
  for (int i = 0; i < 250; ++i) e_acute_250 += "\u00e9";  // 500 bytes
  const Case cases[] = {
      {"kicad reason",
       {.status = 422,
        .body = "kicad-cli cannot read the sheet: Failed to load schematic\n",
        .content_type = "text/plain"},
       {"kicad-cli cannot read the sheet: Failed to load schematic"}},
      {"control characters",
       {.status = 500, .body = "\x1b[31mred\x1b[0m\tx\r\n\ny\x7f\xc2\x9b!\xff", .content_type = "text/plain"},
       {"[31mred[0m x y!\uFFFD"}},
      {"exactly 500 bytes",
       {.status = 503, .body = e_acute_250 + "tail", .content_type = "text/plain"},
       {e_acute_250}},
      {"cut inside a character",
       {.status = 503, .body = "a" + e_acute_250, .content_type = "text/plain"},
       {"a" + e_acute_250.substr(0, 498)}},
      {"long body",
       {.status = 500, .body = std::string(3'000'000, 'x'), .content_type = "text/plain"},
       {std::string(500, 'x')}},
      {"compressed", {.status = 500, .body = std::string(5000, 'y')}, {std::string(500, 'y')}},
      {"empty body", {.status = 404, .body = ""}, {}},
      {"only spaces", {.status = 404, .body = " \r\n\t", .content_type = "text/plain"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    server.answer(std::string(kEndpoint), c.answer);
    const auto got = export_from(server.base());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, std::string(kPrefix) + server.base() + std::string(kEndpoint) +
                                       ": status code " + std::to_string(c.answer.status));
    EXPECT_EQ(got.error().causes, c.causes);
  }
}

// A refused connection names the address tried, where it came from and what
// to start or set.
TEST(ExportSheetSvg, RefusedConnectionSaysWhatToDo) {
  DeadPort dead;
  const std::string port = dead.base().substr(dead.base().rfind(':') + 1);
  const std::string hint =
      "start `quor-sheet-export` or set KICAD_SERVICE_API to the address of a running export service";
  struct Case {
    BaseSource source;
    std::string named;
  };
  const Case cases[] = {
      {BaseSource::kCaller, ""},
      {BaseSource::kEnvironment, " (the address in KICAD_SERVICE_API)"},
      {BaseSource::kBuiltIn, " (the built-in default address; KICAD_SERVICE_API is not set)"},
  };
  for (const auto& c : cases) {
    const auto got = export_sheet_svg("(kicad_sch)", {.base = dead.base(), .base_source = c.source});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().causes,
              (std::vector<std::string>{"nothing is listening at 127.0.0.1 port " + port + c.named, hint}));
  }
}

TEST(ExportSheetSvg, TransportFailures) {
  DeadPort dead;
  struct Case {
    std::string base;
    std::string expected_start;
    std::string detail;
  };
  const Case cases[] = {
      {dead.base(), std::string(kPrefix) + dead.base() + std::string(kEndpoint) + ": ", "Couldn't connect"},
      {"ftp://127.0.0.1:21", "quor-sheet-export: ftp://127.0.0.1:21/kicad/sch/export/svg: ", "Unsupported"},
      {"127.0.0.1:8786", "quor-sheet-export: 127.0.0.1:8786/kicad/sch/export/svg: bad URL", ""},
      {"http://127.0.0.1:99999", "quor-sheet-export: ", "Port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto got = export_from(c.base);
    ASSERT_FALSE(got);
    EXPECT_TRUE(starts_with(got.error().message, c.expected_start)) << got.error().message;
    EXPECT_TRUE(contains(got.error().message, c.detail)) << got.error().message;
  }
}

TEST(ExportSheetSvg, BaseFromTheSetting) {
  LoopbackServer server;
  server.answer(std::string(kEndpoint), {.body = kSvg});
  {
    const auto got = export_sheet_svg("(kicad_sch)", export_service_options((server.base() + "//").c_str()));
    ASSERT_TRUE(got) << got.error().message;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, kEndpoint);
  }
  {
    const auto got = export_sheet_svg("(kicad_sch)", export_service_options(""));
    ASSERT_FALSE(got);
    EXPECT_TRUE(starts_with(got.error().message, "quor-sheet-export: /kicad/sch/export/svg: bad URL"))
        << got.error().message;
  }
}

TEST(ExportSheetSvg, CredentialsSentAsBasicAndNeverShown) {
  LoopbackServer server;
  server.answer(std::string(kEndpoint), {.body = kSvg});
  server.answer("/fail/kicad/sch/export/svg", {.status = 500});
  server.answer("/loop/kicad/sch/export/svg", {.status = 302, .location = "/loop/kicad/sch/export/svg"});
  const std::string with_login = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port());

  const auto ok = export_from(with_login);
  ASSERT_TRUE(ok) << ok.error().message;
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto auth = seen[0].headers.find("Authorization");
  ASSERT_NE(auth, seen[0].headers.end());
  EXPECT_EQ(auth->second, "Basic YWxpY2U6czNjcmV0");

  const auto status = export_from(with_login + "/fail");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "quor-sheet-export: " + server.base() + "/fail/kicad/sch/export/svg: status code 500");

  DeadPort dead;
  const std::string failing[] = {
      with_login + "/loop",
      "http://alice:s3cret@" + dead.base().substr(7),
      "http://alice:s3cret@127.0.0.1:notaport",
      "http://alice:s3cret@bad host",
  };
  for (const auto& base : failing) {
    SCOPED_TRACE(base);
    const auto got = export_from(base);
    ASSERT_FALSE(got);
    EXPECT_TRUE(starts_with(got.error().message, kPrefix)) << got.error().message;
    EXPECT_FALSE(contains(got.error().message, "alice")) << got.error().message;
    EXPECT_FALSE(contains(got.error().message, "s3cret")) << got.error().message;
  }
}

TEST(ExportSheetSvg, ProxyEnvironmentIsIgnored) {
  DeadPort proxy;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, proxy.base()));
  }
  env.push_back(std::make_unique<ScopedEnv>("no_proxy", std::nullopt));
  env.push_back(std::make_unique<ScopedEnv>("NO_PROXY", std::nullopt));
  LoopbackServer server;
  server.answer(std::string(kEndpoint), {.body = kSvg});
  const auto got = export_from(server.base());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ExportSheetSvg, SafeFromSeveralThreads) {
  LoopbackServer server;
  server.answer(std::string(kEndpoint), {.body = kSvg});
  std::vector<Result<std::string>> results(6);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r, &server] { r = export_from(server.base()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, kSvg);
  }
  EXPECT_EQ(server.requests().size(), results.size());
}

// A self-signed certificate is refused, even when OpenSSL's own environment
// points at it: only the built-in roots are trusted. The same server is
// accepted once its certificate is given as the trusted root, so the refusal
// is about trust, not a broken TLS set-up.
TEST(ExportSheetSvg, OnlyTrustedRootsAreAccepted) {
  const testing::TempDir tmp("quor-export-tls");
  const std::filesystem::path& dir = tmp.path;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  RunOptions slow;
  slow.timeout = 30s;
  const auto made =
      run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1"},
                  slow);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(made->exit_code, 0) << made->err;
  std::ifstream in(cert);
  const std::string cert_pem{std::istreambuf_iterator<char>(in), {}};

  {
    LoopbackServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()), "https");
    server.answer(std::string(kEndpoint), {.body = kSvg});

    ExportOptions trusting;
    trusting.base = server.base();
    trusting.trusted_roots = cert_pem;
    const auto accepted = export_sheet_svg("(kicad_sch)", trusting);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(*accepted, kSvg);
    ASSERT_EQ(server.requests().size(), 1u);

    ScopedEnv file("SSL_CERT_FILE", cert);
    ScopedEnv path("SSL_CERT_DIR", dir.string());
    ScopedEnv bundle("CURL_CA_BUNDLE", cert);
    const auto got = export_from(server.base());
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        starts_with(got.error().message, std::string(kPrefix) + server.base() + std::string(kEndpoint)))
        << got.error().message;
    EXPECT_TRUE(contains(got.error().message, "certificate")) << got.error().message;
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// ---- whole projects ---------------------------------------------------------

constexpr std::string_view kProjectEndpoint = "/kicad/sch/export/project/svg";

Result<std::map<std::string, std::string>> export_project_from(const std::string& base, std::string_view root,
                                                                const std::map<std::string, std::string>& files) {
  ExportOptions options;
  options.base = base;
  options.deadline = 60s;
  options.compress_on_loopback = true;
  return export_project_svgs(root, files, options);
}

// With a service on this machine nothing is compressed: the project goes out
// as plain JSON and the answer is asked for as it is; an answer compressed
// anyway is still decoded.
TEST(ExportProjectSvgs, ServiceOnThisMachineGetsPlainBodies) {
  const std::string answer = R"({"sheets":{"top":"<svg><path d=\"M0 0\"/></svg>"}})";
  const std::map<std::string, std::string> files{{"top.kicad_sch", "(kicad_sch \"\xC3\xA9\")"}};
  for (const bool gzip_anyway : {false, true}) {
    SCOPED_TRACE(gzip_anyway ? "answer compressed anyway" : "answer as is");
    LoopbackServer server;
    server.answer(std::string(kProjectEndpoint),
                  {.body = gzip_anyway ? gzip_compress(answer) : answer,
                   .content_type = "application/json",
                   .content_encoding = gzip_anyway ? "gzip" : ""});
    ExportOptions options;
    options.base = server.base();
    const auto got = export_project_svgs("top.kicad_sch", files, options);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (std::map<std::string, std::string>{{"top", "<svg><path d=\"M0 0\"/></svg>"}}));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.count("Content-Encoding"), 0u);
    const auto accept = seen[0].headers.find("Accept-Encoding");
    ASSERT_NE(accept, seen[0].headers.end());
    EXPECT_EQ(accept->second, "identity");
    EXPECT_EQ(nlohmann::json::parse(seen[0].body),
              (nlohmann::json{{"root", "top.kicad_sch"}, {"files", files}}));
  }
}

TEST(PlainExchange, OnlyForThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8786", true},    {"http://127.1.2.3", true},        {"http://localhost:8786", true},
      {"http://LOCALHOST", true},         {"http://[::1]:8786", true},       {"https://127.0.0.1", true},
      {"http://127.example.com", false},  {"http://10.0.0.1:8786", false},   {"http://kicad-export:8786", false},
      {"http://localhost.example", false}, {"http://[::2]", false},          {"not a url", false},
  };
  for (const auto& [base, plain] : cases) {
    ExportOptions options;
    options.base = base;
    EXPECT_EQ(plain_exchange(options), plain) << base;
    options.compress_on_loopback = true;
    EXPECT_FALSE(plain_exchange(options)) << base;
  }
}

// The project goes out as gzip-compressed JSON; the drawings come back by
// name, members the client does not know are skipped.
TEST(ExportProjectSvgs, SendsTheProjectCompressedAndReadsTheSheets) {
  LoopbackServer server;
  const std::string answer =
      R"({"future":[1,{"sheets":2}],"sheets":{"top":"<svg><path d=\"M0 0\"/></svg>","top-a \"x\"":"<svg>\u00e9</svg>"},"more":null})";
  server.answer(std::string(kProjectEndpoint), {.body = answer, .content_type = "application/json"});
  const std::map<std::string, std::string> files{{"sub/top.kicad_sch", "(kicad_sch \"\xC3\xA9\")"},
                                                 {"sub/a b+.kicad_sch", std::string("x\0y", 3)},
                                                 {"sub/top.kicad_pro", "{}"}};
  const auto got = export_project_from(server.base(), "sub/top.kicad_sch", files);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"top", "<svg><path d=\"M0 0\"/></svg>"},
                                                      {"top-a \"x\"", "<svg>\xC3\xA9</svg>"}}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, kProjectEndpoint);
  const auto header = [&](const char* name) {
    const auto it = seen[0].headers.find(name);
    return it == seen[0].headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(header("Content-Encoding"), "gzip");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("Accept-Encoding"), "gzip");
  // The test server may have decompressed the body already.
  std::string body = seen[0].body;
  if (body.starts_with("\x1f\x8b")) {
    std::string plain;
    ASSERT_EQ(gunzip_bounded(body, 1 << 20, plain), GunzipStatus::kOk);
    body = plain;
  }
  const nlohmann::json sent = nlohmann::json::parse(body);
  EXPECT_EQ(sent, (nlohmann::json{{"root", "sub/top.kicad_sch"}, {"files", files}}));
}

TEST(ExportProjectSvgs, AnswersThatAreNotTheSheetsOfTheProject) {
  struct Case {
    const char* name;
    ::quor::Answer answer;
    std::string message;
    std::string cause;  // "{url}" is the endpoint URL
  };
  const std::string other = "quor-sheet-export returned something other than the sheets of a project";
  const std::string expected = "the answer from {url} is not the expected object: ";
  const Case cases[] = {
      {"error status", {.status = 400, .body = "file name \"../x.kicad_sch\": a part is \"..\"\n"},
       "quor-sheet-export: {url}: status code 400", "file name \"../x.kicad_sch\": a part is \"..\""},
      {"not JSON", {.body = "<svg><path/></svg>"}, other, expected + "not valid JSON (at byte 0)"},
      {"no sheets", {.body = "{\"x\":1}"}, other, expected + "it has no \"sheets\""},
      {"sheets an array", {.body = "{\"sheets\":[]}"}, other, expected + "\"sheets\" is an array, not an object"},
      {"a drawing not a string", {.body = R"({"sheets":{"top":1}})"}, other,
       expected + "the drawing of top is a number, not a string"},
      {"cut short", {.body = R"({"sheets":{"top":"<svg></svg>")"}, other, expected + "not valid JSON (at byte 30)"},
      {"no root drawing", {.body = R"({"sheets":{"top-a":"<svg></svg>"}})"},
       "quor-sheet-export returned no drawing of the root sheet", "the answer from {url} has no sheet named top"},
      {"not an SVG", {.body = R"({"sheets":{"top":"<svg></svg>","top-a":"<html></html>"}})"},
       "quor-sheet-export returned a drawing that is not an SVG document",
       "the answer from {url} holds no <svg> element for sheet top-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    ::quor::Answer a = c.answer;
    a.content_type = "application/json";
    server.answer(std::string(kProjectEndpoint), a);
    const auto got = export_project_from(server.base(), "top.kicad_sch", {{"top.kicad_sch", "(kicad_sch)"}});
    ASSERT_FALSE(got);
    const std::string url = server.base() + std::string(kProjectEndpoint);
    auto with_url = [&](std::string text) {
      if (const auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
      return text;
    };
    EXPECT_EQ(got.error().message, with_url(c.message));
    EXPECT_EQ(got.error().causes, std::vector<std::string>{with_url(c.cause)});
  }
}

TEST(ExportProjectSvgs, TextThatIsNotUtf8IsNotSent) {
  LoopbackServer server;
  const auto got = export_project_from(server.base(), "top.kicad_sch",
                                       {{"top.kicad_sch", "(kicad_sch)"}, {"b.kicad_sch", "\xC3\x28"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "quor-sheet-export: the project file b.kicad_sch is not valid UTF-8");
  EXPECT_TRUE(server.requests().empty());
}

// The real service and kicad-cli on a small project: one drawing per sheet
// instance, named as the sheet tree says kicad-cli names them, the project
// file's text variable resolved.
TEST(ExportProjectSvgs, RealServiceExportsEveryInstance) {
  const std::filesystem::path folder = QUOR_FIXTURES_DIR "/project";
  auto hierarchy = read_hierarchy_file(folder / "amp board.kicad_sch");
  ASSERT_TRUE(hierarchy) << hierarchy.error().message;
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      files[std::filesystem::relative(e.path(), folder).generic_string()] = testing::read_file(e.path().string());
    }
  }
  std::set<std::string> stems;
  for (std::size_t i = 0; i < hierarchy->instances.size(); ++i) stems.insert(kicad_plot_stem(*hierarchy, i));
  ASSERT_EQ(stems, (std::set<std::string>{"amp board", "amp board-port a", "amp board-port+b"}));

  testing::ExportService service;
  ASSERT_TRUE(service.ready()) << "quor-sheet-export did not start";
  const auto got = export_project_from(service.base(), "amp board.kicad_sch", files);
  ASSERT_TRUE(got) << got.error().message;
  std::set<std::string> names;
  for (const auto& [name, svg] : *got) {
    names.insert(name);
    EXPECT_TRUE(contains(svg, "<path")) << name;
  }
  EXPECT_EQ(names, stems);
  EXPECT_TRUE(contains(got->at("amp board"), "Amp board rev B7"));
}

// ---- netlists ---------------------------------------------------------------

// Both netlist routes take what the drawing routes take and give back only
// a KiCad netlist.
TEST(ExportNetlist, AcceptsOnlyAKicadNetlist) {
  struct Case {
    const char* name;
    ::quor::Answer answer;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"netlist", {.body = "(export (version \"E\")\n  (nets))\n"}, ""},
      {"netlist after white space", {.body = "\n (export (version \"E\"))"}, ""},
      {"a drawing", {.body = "<svg><path/></svg>"}, "quor-sheet-export returned something other than a netlist"},
      {"empty", {.body = ""}, "quor-sheet-export returned something other than a netlist"},
      {"error status", {.status = 404, .body = "not found\n"}, "quor-sheet-export: {url}: status code 404"},
  };
  for (const bool project : {false, true}) {
    const std::string endpoint = project ? "/kicad/sch/export/project/netlist" : "/kicad/sch/export/netlist";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + endpoint);
      LoopbackServer server;
      ::quor::Answer a = c.answer;
      a.content_type = "text/plain";
      server.answer(endpoint, a);
      ExportOptions options;
      options.base = server.base();
      const auto got = project ? export_project_netlist("top.kicad_sch", {{"top.kicad_sch", "(kicad_sch)"}}, options)
                               : export_sheet_netlist("(kicad_sch)", options);
      if (c.message.empty()) {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.answer.body);
      } else {
        ASSERT_FALSE(got);
        std::string message = c.message;
        if (const auto at = message.find("{url}"); at != std::string::npos)
          message.replace(at, 5, server.base() + endpoint);
        EXPECT_EQ(got.error().message, message);
      }
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

// The real service: the netlist of the fixture project names its parts.
TEST(ExportNetlist, RealServiceGivesTheDesignsNets) {
  const std::filesystem::path folder = QUOR_FIXTURES_DIR "/project";
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      files[std::filesystem::relative(e.path(), folder).generic_string()] = testing::read_file(e.path().string());
    }
  }
  testing::ExportService service;
  ASSERT_TRUE(service.ready()) << "quor-sheet-export did not start";
  ExportOptions options;
  options.base = service.base();
  options.deadline = 60s;
  const auto got = export_project_netlist("amp board.kicad_sch", files, options);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(contains(*got, "(source \"amp board.kicad_sch\")")) << got->substr(0, 300);
  EXPECT_TRUE(contains(*got, "(nets"));
}

}  // namespace
}  // namespace quor
