// Loopback helpers for tests and benchmarks of the live server: raw HTTP
// exchanges (bytes exactly as given), a listener standing in for the
// container host's port-forward endpoint, the export service as a real child
// process or as a fixed-answer fake, and temporary folders.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback_http.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace quor::testing {

namespace fs = std::filesystem;

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listening socket on 0.0.0.0 and a free port, holding that port for the
// caller (who closes it); with `share`, it allows others to bind the port too
// (SO_REUSEPORT), so only a server that does not ask for sharing fails.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
};
inline HeldPort hold_port(bool share) {
  HeldPort held;
  held.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  if (share) {
    ::setsockopt(held.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(held.fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::bind(held.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(held.fd, 4) != 0)
    return held;
  socklen_t len = sizeof a;
  ::getsockname(held.fd, reinterpret_cast<sockaddr*>(&a), &len);
  held.port = ntohs(a.sin_port);
  return held;
}

inline int connect_loopback(std::uint16_t port, const char* host = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes (or 10 s of silence).
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Reply {
  int status = 0;  // 0 = no answer
  std::string head;
  std::string body;
  std::string raw;  // everything received

  std::string header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto p = head.find(key);
    if (p == std::string::npos) return "";
    const auto start = p + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// One answer of a "Connection: close" exchange, read until the server closes.
inline Reply parse_reply(const std::string& raw) {
  Reply r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  // Skip interim 1xx answers.
  std::size_t start = 0;
  while (end != std::string::npos && raw.compare(start, 10, "HTTP/1.1 1") == 0) {
    start = end + 4;
    end = raw.find("\r\n\r\n", start);
  }
  if (end == std::string::npos || raw.size() < start + 12) return r;
  r.head = raw.substr(start, end + 2 - start);
  r.status = std::atoi(raw.c_str() + start + 9);
  r.body = raw.substr(end + 4);
  return r;
}

inline Reply raw_exchange(std::uint16_t port, std::string_view request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request);
  const std::string raw = read_to_end(fd);
  ::close(fd);
  return parse_reply(raw);
}

inline Reply request(std::uint16_t port, std::string_view method, std::string_view target,
                     std::string_view body = {}, std::string_view extra_headers = {}) {
  std::string req(method);
  req.append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
  req.append(extra_headers);
  if (method == "POST" || !body.empty())
    req.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  req.append("\r\n").append(body);
  return raw_exchange(port, req);
}

// Stands in for the container host's port-forward endpoint: listens on a
// random 127.0.0.x address (Linux routes all of 127/8 to the loopback
// device) at the fixed port, and keeps every message received, each read
// until the sender closed the connection.
class PortForwardListener {
 public:
  explicit PortForwardListener(std::uint16_t port = 47084) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
      host_ = "127.0.0." + std::to_string(std::uniform_int_distribution<int>(2, 250)(rng));
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~PortForwardListener() {
    stopping_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& host() const { return host_; }
  bool ok() const { return fd_ >= 0; }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  // Waits until `n` messages arrived or `limit` passed.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = messages(); m.size() >= n) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return messages();
  }

 private:
  void accept_loop() {
    while (!stopping_ && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string m = read_to_end(c);
      ::close(c);
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
    }
  }

  std::string host_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

// A loopback stand-in for the export service answering with a fixed drawing,
// after `delay`. After hold(), exports wait until release().
class FakeExportService {
 public:
  // A netlist without nets: what KiCad writes for a sheet without pins.
  static constexpr const char* kEmptyNetlist = "(export (version \"E\")\n  (nets))\n";

  // Answers every sheet with `svg` and its netlist with `netlist` (none: the
  // netlist route is missing, as on a service that predates it).
  explicit FakeExportService(std::string svg, std::chrono::milliseconds delay = {},
                             std::optional<std::string> netlist = kEmptyNetlist) {
    if (netlist) {
      http_.server().Post("/kicad/sch/export/netlist", [netlist](const httplib::Request&, httplib::Response& res) {
        res.set_content(*netlist, "text/plain; charset=utf-8");
      });
    }
    http_.server().Post("/kicad/sch/export/svg",
                        [this, svg, delay](const httplib::Request&, httplib::Response& res) {
                          {
                            std::unique_lock lock(mutex_);
                            ++received_;
                            released_.wait(lock, [this] { return !held_; });
                          }
                          std::this_thread::sleep_for(delay);
                          res.set_content(svg, "image/svg+xml");
                        });
    http_.start();
  }
  ~FakeExportService() {
    release();
    http_.stop();
  }
  std::string base() const { return http_.base(); }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  int received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  int received_ = 0;
  LoopbackHttp http_;
};

// The built quor-sheet-export as a child process, stopped at the end.
using ExportService = ServiceProcess;

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts in this process: threads, open descriptors, child processes
// (processes whose parent is this one, zombies left out) and resident memory.
struct ProcessUsage {
  std::size_t threads = 0;
  std::size_t fds = 0;
  std::size_t children = 0;
  long rss_kib = 0;
};

// The text of a /proc file, or empty when it cannot be read: the process it
// describes may end while it is read, and that is not an error here.
inline std::string read_proc_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

inline ProcessUsage process_usage() {
  ProcessUsage u;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++u.threads;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++u.fds;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me && state != "Z") ++u.children;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::atol(line.c_str() + 6);
  }
  return u;
}

}  // namespace quor::testing
