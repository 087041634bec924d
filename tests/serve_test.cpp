// `quor-schematic-viewer serve` run as a user runs it: a real child process
// on a loopback port, its terminal lines, its answers, its registration with
// a loopback port-forward listener, and its exit status after /shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "tests/support/loopback.h"
#include "util/process.h"

namespace quor {
namespace {

using namespace quor::testing;
using namespace std::chrono_literals;

// The program as a child process with its standard error captured; killed
// at the end if it still runs.
class Serve {
 public:
  Serve(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const std::string exe = (build_dir() / "src/main/quor-schematic-viewer").string();
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);  // earlier entries win
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out_ = p[0];
  }
  ~Serve() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads the output until it holds `n` lines (or 20 s pass, or it ends).
  const std::string& read_lines(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (static_cast<std::size_t>(std::count(output_.begin(), output_.end(), '\n')) < n &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return output_;
  }

  // Waits for the process to end; its exit status, or -1.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    read_lines(SIZE_MAX);  // the rest of the output
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

constexpr const char* kSheet = R"((kicad_sch (version 20231120)
  (lib_symbols
    (symbol "Device:R" (property "Reference" "R" (at 0 0 0))
      (symbol "R_0_1" (rectangle (start -1.016 -2.54) (end 1.016 2.54)))))
  (symbol (lib_id "Device:R") (at 100 50 0)
    (property "Reference" "R1" (at 101.6 48.26 0))
    (property "Value" "10k" (at 101.6 50.8 0)))
))";

constexpr const char* kDrawing =
    R"(<?xml version="1.0"?><svg width="10mm" viewBox="0 0 10 10"><path d="M 100 47 L 100 53"/></svg>)";

std::uint16_t port_in(const std::string& line) {
  const auto p = line.rfind(':');
  return p == std::string::npos ? 0 : static_cast<std::uint16_t>(std::atoi(line.c_str() + p + 1));
}

TEST(Serve, ServesUntilShutdownThenUnregistersAndExits) {
  struct Case {
    bool port_zero;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    PortForwardListener forward;
    ASSERT_TRUE(forward.ok());
    const std::uint16_t asked = c.port_zero ? 0 : free_port();
    Serve serve({"serve", "--port", std::to_string(asked)}, {"QUOR_CONTAINER_HOST=" + forward.host()});
    const std::string prefix = "[quor-schematic-viewer] serving on http://127.0.0.1:";
    const std::string line = serve.read_lines(1);
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::uint16_t port = port_in(line.substr(0, line.size() - 1));
    if (!c.port_zero) {
      EXPECT_EQ(port, asked);
    }
    EXPECT_NE(port, 0);
    EXPECT_EQ(line, prefix + std::to_string(port) + "\n");

    EXPECT_EQ(request(port, "GET", "/state").body, "{}");
    ASSERT_EQ(forward.wait_for(1, 5s).size(), 1u);
    const Reply r = request(port, "POST", "/shutdown");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(serve.wait(), 0) << serve.output();
    EXPECT_EQ(serve.output(), line);
    const auto messages = forward.wait_for(2, 5s);
    ASSERT_EQ(messages.size(), 2u);
    const std::string reg = "{\"port\":" + std::to_string(port) +
                            ",\"action\":\"register\",\"name\":\"quor-schematic-viewer\",\"reason\":"
                            "\"Interactive schematic view\",\"expose\":\"internal\"}";
    EXPECT_EQ(messages[0], "POST /port-forward HTTP/1.1\r\nHost: " + forward.host() +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reg.size()) + "\r\nConnection: close\r\n\r\n" + reg);
    const std::string body = "{\"port\":" + std::to_string(port) + ",\"action\":\"unregister\"}";
    EXPECT_EQ(messages[1], "POST /port-forward HTTP/1.1\r\nHost: " + forward.host() +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(connect_loopback(port), -1);
  }
}

TEST(Serve, FileIsLoadedBeforeServing) {
  FakeExportService service(kDrawing);
  TempDir dir;
  write_file(dir / "main.kicad_sch", kSheet);
  PortForwardListener forward;
  Serve serve({"serve", "--file", dir / "main.kicad_sch", "--port", "0"},
              {"QUOR_CONTAINER_HOST=" + forward.host(), "KICAD_SERVICE_API=" + service.base()});
  const std::string out = serve.read_lines(2);
  const std::string first = "[quor-schematic-viewer] loaded " + (dir / "main.kicad_sch") + "\n";
  ASSERT_TRUE(out.starts_with(first)) << out;
  const std::string second = out.substr(first.size());
  ASSERT_TRUE(second.starts_with("[quor-schematic-viewer] serving on http://127.0.0.1:")) << out;
  const std::uint16_t port = port_in(second.substr(0, second.size() - 1));
  ASSERT_NE(port, 0) << out;

  const auto state = nlohmann::json::parse(request(port, "GET", "/state").body);
  EXPECT_EQ(state["name"], "main");
  EXPECT_NE(state["svg"].get<std::string>().find("data-ref=\"R1\""), std::string::npos);
  EXPECT_EQ(state["meta"]["comp_count"], 1);
  EXPECT_EQ(request(port, "POST", "/shutdown").status, 200);
  EXPECT_EQ(serve.wait(), 0) << serve.output();
}

// KiCad writes a double quote inside a text as \" and a backslash as \\;
// the meta file of render, the data of embed's page and serve's /state carry
// the texts KiCad shows, not the escaped bytes cut at the first quote.
TEST(EscapedTexts, ReachRenderEmbedAndServeAsKicadShowsThem) {
  constexpr const char* kEscaped = R"((kicad_sch (version 20231120)
  (lib_symbols
    (symbol "Conn:Header" (property "Reference" "J" (at 0 0 0))
      (symbol "Header_0_1" (rectangle (start -1.016 -2.54) (end 1.016 2.54)))))
  (symbol (lib_id "Conn:Header") (at 100 50 0)
    (property "Reference" "J1" (at 101.6 48.26 0))
    (property "Value" "Conn 0.1\" 2x5" (at 101.6 50.8 0))
    (property "Description" "Header, \"keyed\", C:\\pins" (at 101.6 50.8 0) (effects (hide yes))))
))";
  const nlohmann::json expected_value = "Conn 0.1\" 2x5";
  const nlohmann::json expected_description = "Header, \"keyed\", C:\\pins";
  FakeExportService service(kDrawing);
  TempDir dir;
  write_file(dir / "conn.kicad_sch", kEscaped);
  const std::string exe = (build_dir() / "src/main/quor-schematic-viewer").string();
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};

  auto r = run_process({exe, "render", "--file", dir / "conn.kicad_sch", "--out", dir / "conn.svg", "--meta"}, opts);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->exit_code, 0) << r->err;
  const auto meta = nlohmann::json::parse(read_file(dir / "conn.meta.json"));
  ASSERT_EQ(meta["components"].size(), 1u);
  EXPECT_EQ(meta["components"][0]["value"], expected_value);
  EXPECT_EQ(meta["components"][0]["description"], expected_description);

  r = run_process({exe, "embed", "--file", dir / "conn.kicad_sch", "--out", dir / "conn.html"}, opts);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->exit_code, 0) << r->err;
  const std::string page = read_file(dir / "conn.html");
  EXPECT_NE(page.find("\"value\":" + expected_value.dump()), std::string::npos);
  EXPECT_NE(page.find("\"description\":" + expected_description.dump()), std::string::npos);

  PortForwardListener forward;
  Serve serve({"serve", "--file", dir / "conn.kicad_sch", "--port", "0"},
              {"QUOR_CONTAINER_HOST=" + forward.host(), "KICAD_SERVICE_API=" + service.base()});
  const std::string out = serve.read_lines(2);
  const auto at = out.find("serving on http://");
  ASSERT_NE(at, std::string::npos) << out;
  const std::uint16_t port = port_in(out.substr(0, out.find('\n', at)));
  const auto state = nlohmann::json::parse(request(port, "GET", "/state").body);
  EXPECT_EQ(state["meta"]["components"][0]["value"], expected_value);
  EXPECT_EQ(state["meta"]["components"][0]["description"], expected_description);
  EXPECT_EQ(request(port, "POST", "/shutdown").status, 200);
  EXPECT_EQ(serve.wait(), 0) << serve.output();
}

// One exchange with the server at `address`.
Reply exchange_at(const char* address, std::uint16_t port, const std::string& request_text) {
  const int fd = connect_loopback(port, address);
  if (fd < 0) return {};
  send_all(fd, request_text);
  const std::string raw = read_to_end(fd);
  ::close(fd);
  return parse_reply(raw);
}

TEST(Serve, BindAddressAndAllowedHosts) {
  PortForwardListener forward;
  Serve serve({"serve", "--port", "0", "--bind", "127.0.0.2", "--allow-host", "viewer.example", "--allow-host",
               "second.example"},
              {"QUOR_CONTAINER_HOST=" + forward.host(), "QUOR_ALLOW_HOSTS=a.example, b.example,,"});
  const std::string line = serve.read_lines(1);
  const std::string prefix = "[quor-schematic-viewer] serving on http://127.0.0.2:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const std::uint16_t port = port_in(line.substr(0, line.size() - 1));
  ASSERT_NE(port, 0);
  EXPECT_EQ(connect_loopback(port, "127.0.0.1"), -1);  // only the address given

  const std::pair<const char*, int> hosts[] = {
      {"127.0.0.2", 200},        {"localhost", 200},      {"viewer.example", 200}, {"second.example", 200},
      {"a.example:8785", 200},   {"b.example", 200},      {"evil.example", 403},   {"c.example", 403},
  };
  for (const auto& [host, status] : hosts) {
    const Reply r =
        exchange_at("127.0.0.2", port,
                    std::string("GET /state HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, status) << host;
    EXPECT_EQ(r.body, status == 200 ? "{}" : R"({"error":"forbidden"})") << host;
  }
  const Reply r = exchange_at("127.0.0.2", port,
                              "POST /shutdown HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: close\r\n"
                              "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(serve.wait(), 0) << serve.output();
}

TEST(Serve, BindNeedsAnAddress) {
  for (const char* bind : {"localhost", "", "127.0.0.1:80"}) {
    Serve serve({"serve", "--port", "0", "--bind", bind}, {});
    EXPECT_EQ(serve.wait(), 2) << bind;
    EXPECT_NE(serve.output().find("ADDR must be an IPv4 or IPv6 address, got '" + std::string(bind) + "'"),
              std::string::npos)
        << serve.output();
  }
}

TEST(Serve, PortInUseFailsWithoutRegistration) {
  PortForwardListener forward;
  const HeldPort held = hold_port(false);
  ASSERT_NE(held.port, 0);
  const std::string port = std::to_string(held.port);

  Serve serve({"serve", "--port", port}, {"QUOR_CONTAINER_HOST=" + forward.host()});
  EXPECT_EQ(serve.wait(), 1);
  EXPECT_EQ(serve.output(), "Error: bind " + port + ": Address already in use\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(forward.messages().empty());
  ::close(held.fd);
}

}  // namespace
}  // namespace quor
