// The live server over real loopback sockets: routes, loading, the
// enrichment cache with stand-in catalogue and wiki tools (small scripts put
// first on PATH), registration with a loopback port-forward listener, and
// stopping. Each test starts servers of its own; the stand-in tools' log is
// shared, so every test uses its own part numbers.
#include "server/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "kicad_sch/render.h"
#include "page/assets.h"
#include "server/registration.h"
#include "tests/support/loopback.h"
#include "util/gzip.h"
#include "util/json_writer.h"

namespace quor {
namespace {

using namespace quor::testing;
using namespace std::chrono_literals;

// Three resistors with the value `value` each (no LCSC number) and a power
// symbol; each test uses its own value.
std::string sheet_text(const std::string& value) {
  std::string s = R"((kicad_sch (version 20231120)
  (lib_symbols
    (symbol "Device:R" (property "Reference" "R" (at 0 0 0))
      (symbol "R_0_1" (rectangle (start -1.016 -2.54) (end 1.016 2.54)))))
)";
  for (int i = 1; i <= 3; ++i) {
    s += "  (symbol (lib_id \"Device:R\") (at " + std::to_string(100 + 10 * i) +
         " 50 0)\n    (property \"Reference\" \"R" + std::to_string(i) +
         "\" (at 101.6 48.26 0))\n    (property \"Value\" \"" + value + "\" (at 101.6 50.8 0)))\n";
  }
  s += "  (symbol (lib_id \"power:GND\") (at 100 60 0) (property \"Reference\" \"#PWR01\" (at 100 62 0)))\n)";
  return s;
}

constexpr const char* kDrawing =
    R"(<?xml version="1.0"?><svg width="10mm" viewBox="0 0 10 10"><path d="M 110 47 L 110 53"/>)"
    "<text>\"quoted\"\\</text></svg>";

// The stand-in tools log one line per run ("wiki QUERY" / "jlcpcb LCSC", plus
// " sockets=..." when they inherited a socket) and sleep 1.5 s when the
// query contains "slow".
class StandIns {
 public:
  StandIns() {
    const std::string log = dir_ / "runs.log";
    write_file(log, "");
    const std::string common =
        "#!/usr/bin/env python3\nimport json, os, sys, time\nLOG = '" + log +
        "'\n"
        "def sockets():\n"
        "    out = []\n"
        "    for f in os.listdir('/proc/self/fd'):\n"
        "        try:\n"
        "            if os.readlink('/proc/self/fd/' + f).startswith('socket:'): out.append(f)\n"
        "        except OSError: pass\n"
        "    return (' sockets=' + ','.join(out)).encode() if out else b''\n"
        "def log(word, arg):\n"
        "    with open(LOG, 'ab') as f: f.write(word + b' ' + arg + sockets() + b'\\n')\n"
        "a = sys.argv[1:]\n";
    write_file(dir_ / "quor-wiki", common +
                                       "q = os.fsencode(next(x[8:] for x in a if x.startswith('--query=')))\n"
                                       "log(b'wiki', q)\n"
                                       "if b'slow' in q: time.sleep(1.5)\n"
                                       "if b'hang' in q: time.sleep(60)\n"
                                       "flag = os.environ.get('QUOR_TEST_HANG_FLAG', '')\n"
                                       "if b'flaky' in q and flag and os.path.exists(flag): time.sleep(60)\n"
                                       "t = q.decode('utf-8', 'replace')\n"
                                       "print(json.dumps({'data': {'results': [{'title': t, 'owner': 'o', "
                                       "'slug': 's', 'vouch_count': 3}]}}))\n");
    write_file(dir_ / "quor-jlcpcb", common +
                                         "log(b'jlcpcb', os.fsencode(a[1]))\n"
                                         "print(json.dumps({'components': [{'stock': 7, 'mfr': 'NE555DR', "
                                         "'manufacturer': 'TI', 'is_basic': True}]}))\n");
    fs::permissions(dir_ / "quor-wiki", fs::perms::owner_all);
    fs::permissions(dir_ / "quor-jlcpcb", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_.path.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    log_ = log;
  }
  // The logged runs that start with `prefix` (one line each).
  std::vector<std::string> runs(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  std::string all() const { return read_file(log_); }

 private:
  TempDir dir_;
  std::string log_;
};

StandIns& stand_ins() {
  static StandIns tools;
  return tools;
}

// Options of a server whose loads go to the export service at `base`.
ServerOptions exporting_to(const std::string& base) {
  ServerOptions options;
  options.exporting.base = base;
  return options;
}

// A LiveServer running on its own thread, on a free port, with a port-forward listener
// of its own; stopped by POST /shutdown at the end.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {}) {
    options.container_host = forward_.host();
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    options.port = 0;
    options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    live_ = std::make_unique<LiveServer>(std::move(options));
    thread_ = std::thread([this, &bound] {
      result_ = live_->run();
      if (!result_) bound.set_value(0);
    });
    if (port.wait_for(10s) == std::future_status::ready) port_ = port.get();
  }
  ~RunningServer() {
    if (!stopped_) shutdown();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return port_; }
  LiveServer& live() { return *live_; }
  const PortForwardListener& forward() const { return forward_; }
  const Result<void>& result() const { return result_; }

  Reply get(std::string_view target) const { return request(port_, "GET", target); }
  Reply post(std::string_view target, std::string_view body) const {
    return request(port_, "POST", target, body);
  }

  Reply shutdown() {
    Reply r = post("/shutdown", "");
    thread_.join();
    stopped_ = true;
    return r;
  }

 private:
  PortForwardListener forward_;
  std::unique_ptr<LiveServer> live_;
  std::uint16_t port_ = 0;
  Result<void> result_;
  std::thread thread_;
  bool stopped_ = false;
};

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// Polls /enrich until the answer is no longer pending (at most 15 s).
std::string settled_enrichment(const RunningServer& server, const std::string& query) {
  for (int i = 0; i < 300; ++i) {
    const Reply r = server.get("/enrich?" + query);
    if (r.body != kPendingAnswer) return r.body;
    std::this_thread::sleep_for(50ms);
  }
  return std::string(kPendingAnswer);
}

std::string gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "(inflateInit2 failed)";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(not gzip)";
}

std::string wiki_result() {
  return std::string(R"({"popularity":3,"wiki_url":")") + QUOR_WIKI_BASE + "o/s\"}";
}

TEST(EnrichInputs, Decoding) {
  struct Case {
    const char* query;
    const char* mpn;
    const char* lcsc;
  };
  const Case cases[] = {
      {"", "", ""},
      {"mpn=NE555&lcsc=C7593", "NE555", "C7593"},
      {"mpn=10k+%CE%A9", "10k \xce\xa9", ""},
      {"mpn=%ce%a9", "\xce\xa9", ""},
      {"mpn=a%zzb%4", "a%zzb%4", ""},
      {"mpn=%", "%", ""},
      {"mpn=%4", "%4", ""},
      {"mpn=%%41", "%A", ""},
      {"mpn=1&mpn=2", "2", ""},
      {"mpn=1&mpn", "", ""},
      {"mpn", "", ""},
      {"lcsc=a=b", "", "a=b"},
      {"MPN=x&other=y&&lcsc=", "", ""},
      {"mpn=%FF%41",
       "\xef\xbf\xbd"
       "A",
       ""},
      {"mpn=%2B%26%3D", "+&=", ""},
  };
  for (const auto& c : cases) {
    const auto [mpn, lcsc] = enrich_inputs(c.query);
    EXPECT_EQ(mpn, c.mpn) << c.query;
    EXPECT_EQ(lcsc, c.lcsc) << c.query;
  }
}

TEST(Server, RefusesOtherHostsAndOtherOrigins) {
  FakeExportService service(kDrawing);
  ServerOptions options = exporting_to(service.base());
  options.allow_hosts = {"viewer.example"};
  RunningServer server(options);
  const std::string port = std::to_string(server.port());
  const std::string own = "Origin: http://127.0.0.1:" + port + "\r\n";
  const std::string load = nlohmann::json{{"kicadSch", sheet_text("access")}, {"name", "changed"}}.dump();
  struct Case {
    const char* method;
    const char* target;
    std::string headers;  // after "Host: 127.0.0.1"
    int status;
  };
  const Case cases[] = {
      {"GET", "/state", "", 200},
      {"GET", "/state", own + "Sec-Fetch-Site: same-origin\r\n", 200},
      {"GET", "/state", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "/state", "Origin: http://evil.example\r\n", 403},
      {"GET", "/enrich?mpn=access-x", "Sec-Fetch-Site: same-site\r\n", 403},
      {"GET", "/enrich?mpn=access-x", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"GET", "/", "Sec-Fetch-Site: cross-site\r\n", 200},  // a link from another site opens the page
      {"GET", "/viewer.js", "Sec-Fetch-Site: cross-site\r\n", 200},
      {"POST", "/load", "Origin: http://evil.example\r\nContent-Type: text/plain\r\n", 403},
      {"POST", "/load", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"POST", "/load", "Origin: null\r\n", 403},
      {"POST", "/shutdown", "Origin: http://localhost:" + port + "\r\n", 403},
      {"POST", "/shutdown", "Sec-Fetch-Site: cross-site\r\n", 403},
  };
  for (const auto& c : cases) {
    std::string req = std::string(c.method) + " " + c.target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n" + c.headers;
    const std::string body = std::string(c.method) == "POST" && std::string(c.target) == "/load" ? load : "";
    if (std::string(c.method) == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const Reply r = raw_exchange(server.port(), req + "\r\n" + body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"forbidden"})");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  EXPECT_EQ(server.get("/state").body, "{}");  // nothing was loaded
  EXPECT_TRUE(stand_ins().runs("wiki access-x").empty());

  // Host names: any route, any method.
  const std::pair<std::string, int> hosts[] = {
      {"evil.example", 403}, {"evil.example:" + port, 403}, {"localhost:" + port, 200},
      {"[::1]:" + port, 200}, {"10.0.0.7", 200}, {"viewer.example:" + port, 200},
  };
  for (const auto& [host, status] : hosts) {
    for (const char* target : {"/", "/state", "/nothing"}) {
      const Reply r = raw_exchange(server.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: " + host +
                                                      "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(r.status, status == 200 && std::string(target) == "/nothing" ? 404 : status) << host << target;
    }
    if (status == 403) {
      const Reply r = raw_exchange(server.port(), "POST /shutdown HTTP/1.1\r\nHost: " + host +
                                                      "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      EXPECT_EQ(r.status, 403) << host;
    }
  }
  // Still serving: none of the refused requests stopped it.
  EXPECT_EQ(server.get("/state").body, "{}");
  // The server's own page may load and stop it.
  const Reply r = raw_exchange(server.port(), "POST /load HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                  "\r\nConnection: close\r\n" + own +
                                                  "Sec-Fetch-Site: same-origin\r\nContent-Length: " +
                                                  std::to_string(load.size()) + "\r\n\r\n" + load);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(server.get("/state").body.starts_with("{\"name\":\"changed\""));
}

TEST(PortForward, Bodies) {
  EXPECT_EQ(
      register_body(9000),
      R"({"port":9000,"action":"register","name":"quor-schematic-viewer","reason":"Interactive schematic view","expose":"internal"})");
  EXPECT_EQ(unregister_body(8785), R"({"port":8785,"action":"unregister"})");
  EXPECT_EQ(port_forward_request("host.example", unregister_body(8785)),
            "POST /port-forward HTTP/1.1\r\nHost: host.example\r\nContent-Type: application/json\r\n"
            "Content-Length: 35\r\nConnection: close\r\n\r\n{\"port\":8785,\"action\":\"unregister\"}");
}

TEST(PortForward, DeliversExactBytesAndIsSilentWithoutListener) {
  PortForwardListener listener;
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(container_host(listener.host()), listener.host());
  send_port_forward(listener.host(), kPortForwardPort, register_body(9000));
  const auto got = listener.wait_for(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], port_forward_request(listener.host(), register_body(9000)));
  EXPECT_TRUE(got[0].starts_with("POST /port-forward HTTP/1.1\r\nHost: " + listener.host() + "\r\n"));

  // Nothing listens here: returns without a word.
  send_port_forward("127.0.0.1", free_port(), unregister_body(1));
}

TEST(Server, RoutesAndNotFound) {
  RunningServer server;
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.get("/state").body, "{}");

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type;
    std::string body;
  };
  const std::string not_found = R"({"error":"not found"})";
  // The page says how many lookups it may ask ahead: a quarter of the
  // default queue of 256.
  std::string page(assets::index_html());
  page.insert(page.find("<html") + 5, " data-lookahead=\"64\"");
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", page},
      {"GET", "/index.html?x=1", 200, "text/html; charset=utf-8", page},
      {"GET", "/viewer.js", 200, "application/javascript", std::string(assets::viewer_js())},
      {"GET", "/favicon.svg?v=2", 200, "image/svg+xml", std::string(assets::favicon_svg())},
      {"GET", "/favicon.ico", 200, "image/svg+xml", std::string(assets::favicon_svg())},
      {"GET", "/enrich", 200, "application/json", "{}"},
      {"GET", "/enrich?mpn=&lcsc=&x=1", 200, "application/json", "{}"},
      {"POST", "/shutdown/", 404, "application/json", not_found},
      {"GET", "/INDEX.HTML", 404, "application/json", not_found},
      {"GET", "/%73tate", 404, "application/json", not_found},
      {"GET", "/state/", 404, "application/json", not_found},
      {"GET", "//state", 404, "application/json", not_found},
      {"GET", "/load", 404, "application/json", not_found},
      {"GET", "/shutdown", 404, "application/json", not_found},
      {"POST", "/state", 404, "application/json", not_found},
      {"POST", "/", 404, "application/json", not_found},
      {"PUT", "/load", 404, "application/json", not_found},
      {"DELETE", "/state", 404, "application/json", not_found},
      {"OPTIONS", "/", 404, "application/json", not_found},
      {"FOO", "/", 404, "application/json", not_found},
      {"HEAD", "/", 404, "application/json", ""},  // a HEAD answer carries no body
  };
  for (const auto& c : cases) {
    const Reply r = request(server.port(), c.method, c.target, c.method == std::string("PUT") ? "x" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // Still serving after all of that.
  EXPECT_EQ(server.get("/enrich").body, "{}");
}

// Bodies as clients frame them: in chunks (with extensions and trailers),
// compressed, or damaged; and requests that are not HTTP.
TEST(Server, RequestFraming) {
  FakeExportService service(kDrawing);
  RunningServer server(exporting_to(service.base()));
  const std::string sheet = sheet_text("framing");
  const auto load = [&](const std::string& name) {
    return nlohmann::json{{"kicadSch", sheet}, {"name", name}}.dump();
  };
  const std::string chunked = load("chunked");
  const std::string packed = gzip_compress(load("gzipped"));
  const std::string post = "POST /load HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const auto hex = [](std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf);
  };
  const std::size_t half = chunked.size() / 2;
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string shown;  // the name /state shows afterwards
  };
  const std::string ok = R"({"ok":true})";
  const std::string bad = R"({"error":"bad request"})";
  const Case cases[] = {
      {post + "Transfer-Encoding: chunked\r\n\r\n" + hex(half) + ";ext=1\r\n" + chunked.substr(0, half) + "\r\n" +
           hex(chunked.size() - half) + "\r\n" + chunked.substr(half) + "\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, ok, "chunked"},
      {post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed,
       200, ok, "gzipped"},
      {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, bad, "gzipped"},
      {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", 400, bad, "gzipped"},
      {post + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400, bad, "gzipped"},
      {post + "\r\n", 400, bad, "gzipped"},  // no length
      {"GET /state HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400, "", "gzipped"},
      {"GET /state\r\n\r\n", 400, "", "gzipped"},
  };
  for (const auto& c : cases) {
    const Reply r = raw_exchange(server.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 120);
    EXPECT_EQ(r.body, c.body) << c.request.substr(0, 120);
    const std::string state = server.get("/state").body;
    EXPECT_TRUE(state.starts_with("{\"name\":\"" + c.shown + "\"")) << state.substr(0, 40);
  }
}

TEST(Server, LoadAnswersAndState) {
  std::optional<FakeExportService> service(std::in_place, kDrawing);
  // Configured as the command line configures it, so the source of the base
  // reaches the answers.
  ServerOptions options;
  options.exporting = export_service_options(service->base().c_str());
  const std::string sheet = sheet_text("loadtest");
  const auto rendered = render_sheet(sheet, options.exporting);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message;
  // The stand-in service's netlist has no nets.
  const auto state_of = [&](const std::string& name) {
    return "{\"name\":" + json_string(name) + ",\"svg\":" + json_string(rendered->svg) +
           ",\"meta\":" + meta_to_json(rendered->meta) + ",\"nets\":{\"nets\":[]}" +
           ",\"parts\":[{\"lib\":\"Device:R\"},{\"lib\":\"Device:R\"},{\"lib\":\"Device:R\"}]}";
  };
  nlohmann::json body = {{"kicadSch", sheet}, {"name", "first \"one\""}};

  RunningServer server(options);
  Reply r = server.post("/load", body.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(server.get("/state").body, state_of("first \"one\""));
  EXPECT_EQ(server.get("/state").header("Content-Type"), "application/json");

  struct Case {
    std::string body;
    const char* name;  // name shown afterwards
  };
  const Case cases[] = {
      {sheet, "first \"one\""},  // raw sheet text: a no-op
      {"", "first \"one\""},
      {"[1,2]", "first \"one\""},
      {R"({"kicadSch":5,"name":"x"})", "first \"one\""},
      {R"({"name":"x"})", "first \"one\""},
      {"{\"kicadSch\":\"\xff\",\"name\":\"x\"}", "first \"one\""},  // not UTF-8: counts as empty
      {"1.5e400", "first \"one\""},
      {nlohmann::json{{"kicadSch", sheet}}.dump(), "sheet"},
      {nlohmann::json{{"kicadSch", sheet}, {"name", 7}}.dump(), "sheet"},
      {nlohmann::json{{"kicadSch", sheet}, {"name", "main"}}.dump(), "main"},
  };
  for (const auto& c : cases) {
    r = server.post("/load", c.body);
    EXPECT_EQ(r.status, 200) << c.body.substr(0, 40) << "\n" << r.raw;
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(server.get("/state").body, state_of(c.name)) << c.body.substr(0, 40);
  }

  // A client that waits for the interim answer before sending its body.
  r = request(server.port(), "POST", "/load",
              nlohmann::json{{"kicadSch", sheet}, {"name", "continued"}}.dump(), "Expect: 100-continue\r\n");
  EXPECT_TRUE(r.raw.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << r.raw.substr(0, 40);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(server.get("/state").body, state_of("continued"));
  EXPECT_EQ(server.post("/load", nlohmann::json{{"kicadSch", sheet}, {"name", "main"}}.dump()).status, 200);

  // The export service is gone: 422 with the render's message; the view stays.
  service.reset();
  const auto failed = render_sheet(sheet, options.exporting);
  ASSERT_FALSE(failed.has_value());
  r = server.post("/load", nlohmann::json{{"kicadSch", sheet}, {"name", "lost"}}.dump());
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The body carries the causes too, as the command line shows them.
  ASSERT_FALSE(failed.error().causes.empty());
  // libcurl's message says how long the refused connect took, which differs
  // between the two attempts; everything else must be the same.
  const auto untimed = [](const std::string& text) {
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
  };
  EXPECT_EQ(untimed(r.body), untimed("{\"error\":" + json_string(error_line(failed.error())) + ",\"ok\":false}"));
  EXPECT_NE(r.body.find("nothing is listening at 127.0.0.1 port"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("(the address in KICAD_SERVICE_API)"), std::string::npos) << r.body;
  EXPECT_EQ(server.get("/state").body, state_of("main"));

  // Content codings: gzip when the client takes it, else the plain text;
  // nothing is compressed on the fly.
  struct Coding {
    const char* accept;
    const char* target;
    bool gzip;
  };
  const Coding codings[] = {
      {"gzip", "/state", true},
      {"deflate, gzip;q=0.5, br", "/state", true},
      {"*", "/state", true},
      {"br", "/state", false},
      {"gzip;q=0, br", "/state", false},
      {"gzip; q=0.000", "/state", false},
      {"gzip, br", "/viewer.js", false},
      {"gzip, br", "/", false},
  };
  for (const auto& c : codings) {
    r = request(server.port(), "GET", c.target, "", std::string("Accept-Encoding: ") + c.accept + "\r\n");
    EXPECT_EQ(r.status, 200) << c.accept;
    const std::string plain =
        c.target == std::string("/state") ? state_of("main") : request(server.port(), "GET", c.target).body;
    if (c.gzip) {
      EXPECT_EQ(r.header("Content-Encoding"), "gzip") << c.accept;
      EXPECT_EQ(gunzip(r.body), plain) << c.accept;
    } else {
      EXPECT_EQ(r.header("Content-Encoding"), "") << c.accept;
      EXPECT_EQ(r.body, plain) << c.accept;
    }
  }
}

TEST(Server, StateCarriesAVersionAndAnswers304WhileItIsCurrent) {
  FakeExportService service(kDrawing);
  const std::string sheet = sheet_text("versioned");
  RunningServer server(exporting_to(service.base()));
  const auto conditional = [&](const std::string& tags, const std::string& extra = "") {
    return request(server.port(), "GET", "/state", "", "If-None-Match: " + tags + "\r\n" + extra);
  };

  // Before any load the empty state has a version of its own.
  const Reply empty = server.get("/state");
  const std::string e0 = empty.header("ETag");
  ASSERT_FALSE(e0.empty());
  // Asked on a connection the client would keep: the server closes it after
  // the 304, so a polling page holds no connection thread.
  Reply r = raw_exchange(server.port(), "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + e0 + "\r\n\r\n");
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("ETag"), e0);
  EXPECT_EQ(r.header("Connection"), "close");

  ASSERT_EQ(server.post("/load", nlohmann::json{{"kicadSch", sheet}, {"name", "a"}}.dump()).status, 200);
  const Reply full = server.get("/state");
  const std::string e1 = full.header("ETag");
  EXPECT_NE(e1, e0);
  r = conditional(e0);  // the version a page showed before the load
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, full.body);
  EXPECT_EQ(r.header("ETag"), e1);

  struct Case {
    std::string tags;
    int status;
  };
  const Case cases[] = {
      {e1, 304}, {"W/" + e1, 304}, {"\"x\", " + e1, 304}, {"*", 304}, {"\"x\"", 200}, {"", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(conditional(c.tags).status, c.status) << c.tags;
  // The compressed answer is the same version.
  r = conditional("\"x\"", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header("ETag"), e1);
  EXPECT_EQ(conditional(e1, "Accept-Encoding: gzip\r\n").status, 304);

  // The version follows the content: the same sheet loaded again keeps it,
  // another name changes it.
  ASSERT_EQ(server.post("/load", nlohmann::json{{"kicadSch", sheet}, {"name", "a"}}.dump()).status, 200);
  EXPECT_EQ(conditional(e1).status, 304);
  ASSERT_EQ(server.post("/load", nlohmann::json{{"kicadSch", sheet}, {"name", "b"}}.dump()).status, 200);
  r = conditional(e1);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.header("ETag"), e1);
  EXPECT_EQ(nlohmann::json::parse(r.body)["name"], "b");
}

TEST(Server, LoadThroughTheRealExportService) {
  ExportService service;
  ASSERT_TRUE(service.ready());
  const std::string sheet = read_file("/usr/share/kicad/demos/pic_programmer/pic_programmer.kicad_sch");
  ASSERT_FALSE(sheet.empty());
  RunningServer server(exporting_to(service.base()));
  ASSERT_TRUE(server.live().load_sheet("pic_programmer", sheet).has_value());
  const auto state = nlohmann::json::parse(server.get("/state").body);
  EXPECT_EQ(state["name"], "pic_programmer");
  const std::string svg = state["svg"].get<std::string>();
  EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 80);
  EXPECT_NE(svg.find("data-cref="), std::string::npos);
  EXPECT_GT(state["meta"]["comp_count"].get<int>(), 20);
  EXPECT_EQ(state["meta"]["components"].size(), state["meta"]["comp_count"].get<std::size_t>());
}

// A design's /state names each sheet's drawing by an address of its own
// (sheet/HASH.svg), answered gzip-compressed from the load with headers
// that let a browser keep it; the address is guarded as /state is and is
// gone once another view is loaded.
TEST(Server, DesignDrawingsAreServedAtAddressesOfTheirOwn) {
  ExportService service;
  ASSERT_TRUE(service.ready());
  const std::string folder = "/usr/share/kicad/demos/complex_hierarchy/";
  nlohmann::json files;
  for (const char* name : {"complex_hierarchy.kicad_sch", "ampli_ht.kicad_sch", "complex_hierarchy.kicad_pro"}) {
    files[name] = read_file(folder + name);
  }
  ServerOptions options = exporting_to(service.base());
  options.allow_hosts = {"viewer.example"};
  RunningServer server(options);
  Reply r = server.post("/load", nlohmann::json{{"root", "complex_hierarchy.kicad_sch"}, {"files", files}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;

  const std::string state_text = server.get("/state").body;
  EXPECT_EQ(state_text.find("<svg"), std::string::npos);
  const auto state = nlohmann::json::parse(state_text);
  ASSERT_EQ(state["sheets"].size(), 3u);
  std::set<std::string> urls;
  for (const auto& sheet : state["sheets"]) {
    EXPECT_FALSE(sheet.contains("svgz"));
    EXPECT_FALSE(sheet.contains("svg"));
    const std::string url = sheet.value("svgUrl", "");
    ASSERT_TRUE(std::regex_match(url, std::regex("sheet/[0-9a-f]{32}\\.svg"))) << url;
    urls.insert(url);

    const std::string target = "/" + url;
    const Reply packed = request(server.port(), "GET", target, "", "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(packed.status, 200) << target;
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed.header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(packed.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(packed.header("Vary"), "Accept-Encoding");
    const std::string drawing = gunzip(packed.body);
    EXPECT_TRUE(drawing.starts_with("<svg")) << drawing.substr(0, 80);
    // The drawing of this sheet: every part of its meta document has its
    // hotspot there.
    for (const auto& component : sheet["meta"]["components"]) {
      const std::string ref = component["reference"].get<std::string>();
      if (ref.starts_with("#")) continue;
      EXPECT_NE(drawing.find("data-ref=\"" + ref + "\""), std::string::npos) << url << " " << ref;
    }
    // A client that takes no gzip gets the same text, under another tag.
    const Reply plain = server.get(target);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    EXPECT_EQ(plain.body, drawing);
    EXPECT_NE(plain.header("ETag"), packed.header("ETag"));
    // The tag it was sent with: 304, nothing sent.
    for (const auto& [accept, etag] : {std::pair{"gzip", packed.header("ETag")}, {"identity", plain.header("ETag")}}) {
      ASSERT_FALSE(etag.empty());
      const Reply again = request(server.port(), "GET", target, "",
                                  "Accept-Encoding: " + std::string(accept) + "\r\nIf-None-Match: " + etag + "\r\n");
      EXPECT_EQ(again.status, 304) << accept;
      EXPECT_EQ(again.body, "");
      EXPECT_EQ(again.header("Cache-Control"), "public, max-age=31536000, immutable");
    }
  }
  // Two instances of the same file with their own references: three drawings.
  EXPECT_EQ(urls.size(), 3u);
  const std::string known = "/" + *urls.begin();

  const std::string port = std::to_string(server.port());
  struct Case {
    std::string target;
    std::string headers;  // besides Host and Connection
    std::string host;
    int status;
  };
  const Case cases[] = {
      {known, "", "127.0.0.1:" + port, 200},
      {known + "?v=1", "", "127.0.0.1:" + port, 200},
      {known, "Origin: http://127.0.0.1:" + port + "\r\nSec-Fetch-Site: same-origin\r\n", "127.0.0.1:" + port, 200},
      {known, "", "viewer.example:" + port, 200},
      {known, "Sec-Fetch-Site: cross-site\r\n", "127.0.0.1:" + port, 403},
      {known, "Sec-Fetch-Site: same-site\r\n", "127.0.0.1:" + port, 403},
      {known, "Origin: http://evil.example\r\n", "127.0.0.1:" + port, 403},
      {known, "", "evil.example:" + port, 403},
      {"/sheet/0123456789abcdef.svg", "", "127.0.0.1:" + port, 404},
      {"/sheet/.svg", "", "127.0.0.1:" + port, 404},
      {known.substr(0, known.size() - 4), "", "127.0.0.1:" + port, 404},
      {"/sheet/../state.svg", "", "127.0.0.1:" + port, 404},
  };
  for (const auto& c : cases) {
    r = raw_exchange(server.port(), "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n" +
                                        c.headers + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.host << " " << c.headers;
    if (c.status != 200) {
      EXPECT_EQ(r.header("Cache-Control"), "") << c.target;
    }
  }

  // Another view loaded: the design's drawings are gone with it.
  r = server.post("/load", nlohmann::json{{"kicadSch", files["ampli_ht.kicad_sch"]}, {"name", "one"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(server.get(known).status, 404);
}

TEST(Server, EnrichPendingThenCached) {
  auto& tools = stand_ins();
  RunningServer server;

  // A catalogue part: pending first, then the stored result. Asked on a
  // connection kept open, so the server holds an accepted socket while the
  // tools start.
  const int held = connect_loopback(server.port());
  ASSERT_GE(held, 0);
  send_all(held, "GET /enrich?mpn=NE555&lcsc=C7593 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string answer;
  char buf[512];
  while (!answer.ends_with("\r\n\r\n" + std::string(kPendingAnswer))) {
    const ssize_t got = ::recv(held, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buf, static_cast<std::size_t>(got));
  }
  EXPECT_TRUE(answer.ends_with(kPendingAnswer)) << answer;
  EXPECT_EQ(
      settled_enrichment(server, "mpn=NE555&lcsc=C7593"),
      std::string(R"({"mfr":"TI","mpn":"NE555DR","popularity":3,"stock":7,"tier":"Basic","wiki_url":")") +
          QUOR_WIKI_BASE + "o/s\"}");
  EXPECT_EQ(tools.runs("jlcpcb C7593").size(), 1u);
  ::close(held);

  // One lookup per key while it is pending.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.get("/enrich?mpn=slow-once").body, kPendingAnswer);
  EXPECT_EQ(settled_enrichment(server, "mpn=slow-once"), wiki_result());
  EXPECT_EQ(server.get("/enrich?mpn=slow-once").body, wiki_result());
  EXPECT_EQ(tools.runs("wiki slow-once").size(), 1u);

  // Different lcsc, different key.
  EXPECT_EQ(server.get("/enrich?mpn=slow-once&lcsc=C25744").body, kPendingAnswer);

  // Nothing known: no tool runs, and the no-data text is kept.
  EXPECT_EQ(server.get("/enrich?mpn=R1").body, kPendingAnswer);
  EXPECT_EQ(settled_enrichment(server, "mpn=R1"), R"({"error":"no data"})");
  EXPECT_EQ(server.get("/enrich?mpn=R1").body, R"({"error":"no data"})");

  // Decoding, observed through what the tool received.
  struct Case {
    const char* query;
    std::string received;
  };
  const Case cases[] = {
      {"mpn=10k+%CE%A9", "wiki 10k \xce\xa9"},
      {"mpn=x%zz%4", "wiki x%zz%4"},
      {"lcsc=&mpn=first&mpn=%e2%82%ACsecond",
       "wiki \xe2\x82\xac"
       "second"},
      {"mpn=bad%C3%28", "wiki bad\xef\xbf\xbd("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settled_enrichment(server, c.query), wiki_result()) << c.query;
    EXPECT_EQ(tools.runs(c.received).size(), 1u) << c.query << "\n" << tools.all();
  }
  // No tool inherited a socket of the server.
  EXPECT_EQ(tools.all().find("sockets="), std::string::npos) << tools.all();
}

// Waits until `done()` holds: the event itself, however busy the machine;
// the bound only ends a test whose event never comes.
template <class Done>
void wait_until(Done done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(50ms);
}

TEST(Server, PrefetchLooksUpEveryComponent) {
  auto& tools = stand_ins();
  FakeExportService service(kDrawing);
  RunningServer server(exporting_to(service.base()));
  EXPECT_EQ(server.post("/load", nlohmann::json{{"kicadSch", sheet_text("pf10k")}}.dump()).body,
            R"({"ok":true})");
  wait_until([&] { return tools.runs("wiki pf10k").size() >= 3; });
  // Three resistors, same key, each prefetched once; the answer comes from
  // the cache and starts no fourth run.
  EXPECT_EQ(server.get("/enrich?mpn=pf10k").body, wiki_result());
  EXPECT_EQ(tools.runs("wiki pf10k").size(), 3u);
}

TEST(Server, PrefetchAsksByThePartNumberFieldWhenThereIsOne) {
  auto& tools = stand_ins();
  FakeExportService service(kDrawing);
  RunningServer server(exporting_to(service.base()));
  // R1 names its part number in a field spelled one of the common ways; R2
  // and R3 have none and are looked up by their value.
  std::string text = sheet_text("pfvalue22");
  const std::string r1 = "(property \"Value\" \"pfvalue22\" (at 101.6 50.8 0))";
  text.replace(text.find(r1), r1.size(), r1 + " (property \"Mfr. Part #\" \"pfmpn-RC0402\" (at 0 0 0) (hide yes))");
  EXPECT_EQ(server.post("/load", nlohmann::json{{"kicadSch", text}}.dump()).body, R"({"ok":true})");
  wait_until([&] { return !tools.runs("wiki pfmpn-RC0402").empty() && tools.runs("wiki pfvalue22").size() >= 2; });
  EXPECT_EQ(tools.runs("wiki pfmpn-RC0402").size(), 1u) << tools.all();
  EXPECT_EQ(tools.runs("wiki pfvalue22").size(), 2u) << tools.all();
  EXPECT_EQ(server.get("/enrich?mpn=pfmpn-RC0402").body,
            wiki_result());
}

TEST(Server, ShutdownAnswersThenUnregistersAndCloses) {
  RunningServer server;
  const std::uint16_t port = server.port();
  const auto registered = server.forward().wait_for(1, 5s);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0], port_forward_request(server.forward().host(), register_body(port)));

  const Reply r = server.shutdown();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_TRUE(server.result().has_value());
  const auto messages = server.forward().wait_for(2, 5s);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], port_forward_request(server.forward().host(), unregister_body(port)));
  EXPECT_EQ(connect_loopback(port), -1);
}

TEST(Server, PortInUseIsABindErrorWithoutRegistration) {
  // The port is held with sharing allowed; a server that asked for it too would bind.
  const HeldPort held = hold_port(true);
  ASSERT_NE(held.port, 0);
  const std::uint16_t port = held.port;

  PortForwardListener forward;
  ServerOptions options;
  options.container_host = forward.host();
  options.port = port;
  const auto result = LiveServer(options).run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "bind " + std::to_string(port) + ": Address already in use");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(forward.messages().empty());
  ::close(held.fd);
}

// Many keep-alive clients at once while a slow lookup runs, clients that
// give up half-way, and bodies over the limit: every answer is right and the
// server keeps serving.
TEST(ServerLoad, ConcurrentClientsBrokenClientsAndOversizedBodies) {
  stand_ins();
  FakeExportService service(kDrawing);
  RunningServer server(exporting_to(service.base()));
  ASSERT_EQ(server.post("/load", nlohmann::json{{"kicadSch", sheet_text("loadpf")}, {"name", "load"}}.dump())
                .status,
            200);
  const std::string state = server.get("/state").body;
  ASSERT_TRUE(state.starts_with("{\"name\":\"load\",")) << state.substr(0, 40);
  ASSERT_EQ(settled_enrichment(server, "mpn=cached-load"), wiki_result());
  ASSERT_EQ(server.get("/enrich?mpn=slow-load").body, kPendingAnswer);

  constexpr int kThreads = 8;
  constexpr int kRequests = 500;
  std::atomic<int> wrong = 0;
  std::atomic<int> answered = 0;
  std::mutex first_mutex;
  std::string first_wrong;
  const auto note_wrong = [&](const std::string& what) {
    if (wrong++ == 0) {
      std::lock_guard lock(first_mutex);
      first_wrong = what;
    }
  };
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_keep_alive(true);
      for (int i = 0; i < kRequests; ++i) {
        const int kind = (i + t) % 3;
        const char* target = kind == 0   ? "/state"
                             : kind == 1 ? "/enrich?mpn=cached-load"
                                         : "/enrich?mpn=slow-load";
        const auto res = client.Get(target);
        if (!res || res->status != 200) {
          note_wrong(std::string(target) + " failed");
          continue;
        }
        ++answered;
        const bool ok = kind == 0   ? res->body == state
                        : kind == 1 ? res->body == wiki_result()
                                    : res->body == kPendingAnswer || res->body == wiki_result();
        if (!ok) note_wrong(std::string(target) + " -> " + res->body.substr(0, 60));
      }
    });
  }
  // Clients that give up half-way through, meanwhile.
  clients.emplace_back([&] {
    const std::string parts[] = {
        "GET /sta",
        "POST /load HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{\"kicadSch\":",
        "POST /load HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
        "",
    };
    for (int i = 0; i < 40; ++i) {
      const int fd = connect_loopback(server.port());
      if (fd < 0) {
        note_wrong("broken client could not connect");
        continue;
      }
      send_all(fd, parts[i % 4]);
      ::close(fd);
    }
  });
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong, 0) << first_wrong;
  EXPECT_EQ(answered, kThreads * kRequests);
  EXPECT_EQ(settled_enrichment(server, "mpn=slow-load"), wiki_result());
  EXPECT_EQ(stand_ins().runs("wiki slow-load").size(), 1u);

  // A body over 64 MiB, announced by its length or sent in chunks.
  const std::string too_large = R"({"error":"request body too large"})";
  std::string big((std::size_t{64} << 20) + 1, 'x');
  Reply r = server.post("/load", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, too_large);
  {
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    std::string reply;
    std::thread reader([&] { reply = read_to_end(fd); });
    send_all(fd, "POST /load HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'y') + "\r\n";
    for (int i = 0; i < 65 && send_all(fd, chunk); ++i) {
    }
    send_all(fd, "0\r\n\r\n");
    reader.join();
    ::close(fd);
    r = parse_reply(reply);
    EXPECT_EQ(r.status, 413) << reply.substr(0, 200);
    EXPECT_EQ(r.body, too_large);
  }
  EXPECT_EQ(server.get("/state").body, state);
}



// 600 distinct keys while the wiki tool hangs: every answer is pending at
// once, the workers, their tools and descriptors stay within the pool's
// size, and every tool is gone after its limit.
TEST(ServerBounds, FloodWithAHangingTool) {
  stand_ins();
  ServerOptions options;
  options.enrichment.workers = 4;
  options.enrichment.max_queued = 16;
  options.enrichment.limits.wiki = 500ms;
  RunningServer server(options);
  const ProcessUsage before = process_usage();
  ProcessUsage most;
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  int pending = 0;
  for (int i = 0; i < 600; ++i) {
    const auto res = client.Get("/enrich?mpn=hang-" + std::to_string(i));
    if (res && res->body == kPendingAnswer) ++pending;
    if (i % 50 == 0) {
      const ProcessUsage now = process_usage();
      most = {std::max(most.threads, now.threads), std::max(most.fds, now.fds),
              std::max(most.children, now.children)};
    }
  }
  EXPECT_EQ(pending, 600);
  EXPECT_LE(server.live().enrichment().pending(), 4u + 16u);
  EXPECT_LE(most.children, 4u);
  EXPECT_LE(most.threads, before.threads + 4);  // connection threads
  EXPECT_LE(most.fds, before.fds + 16);  // a pipe per tool run, a few connections
  for (int i = 0; i < 200 && server.live().enrichment().pending() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.live().enrichment().pending(), 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(process_usage().children, 0u);
  // Keys past the queue were not taken: asked again, they are looked up.
  EXPECT_EQ(server.get("/enrich?mpn=hang-599").body, kPendingAnswer);
  EXPECT_EQ(server.live().enrichment().pending(), 1u);
}

// A lookup whose tool ran past its limit is tried again once its short-lived
// result expires, and then finds what the tool now answers.
TEST(ServerBounds, CutShortLookupIsTriedAgain) {
  stand_ins();
  TempDir dir;
  const std::string flag = dir / "hang";
  write_file(flag, "");
  ::setenv("QUOR_TEST_HANG_FLAG", flag.c_str(), 1);
  ServerOptions options;
  options.enrichment.limits.wiki = 3s;
  options.enrichment.retry_after = 500ms;
  RunningServer server(options);
  EXPECT_EQ(settled_enrichment(server, "mpn=flaky-1"), R"({"error":"no data"})");
  fs::remove(flag);
  EXPECT_EQ(server.get("/enrich?mpn=flaky-1").body, R"({"error":"no data"})");  // kept a while
  // Once the short-lived result expires the key is looked up again. On a
  // busy machine that run may itself be cut short by the limit, so ask until
  // a run completes; a result kept for good would never change.
  std::string answer;
  for (int attempt = 0; attempt < 5 && answer != wiki_result(); ++attempt) {
    std::this_thread::sleep_for(600ms);
    answer = settled_enrichment(server, "mpn=flaky-1");
  }
  EXPECT_EQ(answer, wiki_result());
  ::unsetenv("QUOR_TEST_HANG_FLAG");
}

TEST(ServerBounds, CacheKeepsTheMostRecentlyUsed) {
  stand_ins();
  ServerOptions options;
  options.enrichment.max_entries = 3;
  RunningServer server(options);
  for (const char* key : {"lru-1", "lru-2", "lru-3"}) {
    EXPECT_EQ(settled_enrichment(server, std::string("mpn=") + key), wiki_result()) << key;
  }
  EXPECT_EQ(server.get("/enrich?mpn=lru-1").body, wiki_result());  // now the most recent
  EXPECT_EQ(settled_enrichment(server, "mpn=lru-4"), wiki_result());
  EXPECT_EQ(server.live().enrichment().entries(), 3u);
  EXPECT_EQ(server.get("/enrich?mpn=lru-1").body, wiki_result());
  EXPECT_EQ(server.get("/enrich?mpn=lru-2").body, kPendingAnswer);  // the least recent went
}

TEST(ServerBounds, NulInAValue) {
  auto& tools = stand_ins();
  RunningServer server;
  EXPECT_EQ(server.get("/enrich?mpn=nulpart%00x").body, "{}");
  EXPECT_EQ(server.get("/enrich?mpn=abc&lcsc=C1%00").body, "{}");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(tools.runs("wiki nulpart").empty());
  EXPECT_EQ(server.live().enrichment().entries(), 0u);
}


// While a load waits on a slow export service, reads are answered at once
// from the previous view, and /shutdown ends the server without waiting.
TEST(ServerLoad, ReadsAndShutdownDoNotWaitForALoad) {
  stand_ins();
  FakeExportService service(kDrawing);
  service.hold();  // the export does not end until the reads are done
  RunningServer server(exporting_to(service.base()));
  std::thread loader([&] {
    server.post("/load", nlohmann::json{{"kicadSch", sheet_text("slowload")}, {"name", "slow"}}.dump());
  });
  for (int i = 0; i < 2000 && service.received() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service.received(), 1);
  for (const char* target : {"/state", "/", "/enrich?mpn=during-load", "/viewer.js"}) {
    EXPECT_EQ(server.get(target).status, 200) << target;
  }
  EXPECT_EQ(server.get("/state").body, "{}");
  EXPECT_EQ(server.shutdown().status, 200);  // returns once run() has returned
  service.release();
  loader.join();
}

// Loads are taken in the order they arrive: the last one stays.
TEST(ServerLoad, LoadsInArrivalOrder) {
  FakeExportService service(kDrawing, 300ms);
  RunningServer server(exporting_to(service.base()));
  std::vector<std::thread> loads;
  for (int i = 0; i < 4; ++i) {
    loads.emplace_back([&, i] {
      server.post("/load", nlohmann::json{{"kicadSch", sheet_text("order")}, {"name", "n" + std::to_string(i)}}.dump());
    });
    std::this_thread::sleep_for(100ms);
  }
  for (auto& t : loads) t.join();
  EXPECT_TRUE(server.get("/state").body.starts_with("{\"name\":\"n3\"")) << server.get("/state").body.substr(0, 20);
}

// Forty clients sending one byte a second hold no thread others need, and
// each is cut off at its deadline.
TEST(ServerLoad, SlowClientsDoNotStopOthers) {
  ServerOptions options;
  options.connections.header = 2s;
  RunningServer server(options);
  constexpr int kSlow = 40;
  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "G");
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string rest = "ET /state HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (std::size_t k = 0; k < rest.size() && !stop; ++k) {
      for (int fd : fds) send_all(fd, rest.substr(k, 1));
      std::this_thread::sleep_for(1s);
    }
  });
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  const Reply r = server.get("/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Past the deadline every slow connection is closed without an answer. A
  // busy machine may be late to close the last ones, so they are waited for
  // (a connection kept for good still fails).
  std::this_thread::sleep_for(2500ms);
  std::vector<bool> gone(fds.size(), false);
  int closed = 0;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       closed < kSlow && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      char c;
      if (!gone[i] && ::recv(fds[i], &c, 1, MSG_DONTWAIT) == 0) {
        gone[i] = true;
        ++closed;
      }
    }
  }
  EXPECT_EQ(closed, kSlow);
  stop = true;
  dribble.join();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(server.get("/state").status, 200);
}

}  // namespace
}  // namespace quor
