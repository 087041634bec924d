#include "export_service/service.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/io.h"
#include "util/process.h"
#include "util/text.h"

namespace quor {
namespace {

constexpr const char* kExportPath = "/kicad/sch/export/svg";
constexpr const char* kHealthPath = "/health";
constexpr const char* kSheetName = "sheet.kicad_sch";
constexpr const char* kSvgName = "sheet.svg";
// kicad-cli's exit status for an input file it cannot load.
constexpr int kKicadInvalidInput = 3;
constexpr std::size_t kMaxReasonBytes = 500;
constexpr std::size_t kMaxChildOutput = 256 * 1024;
constexpr std::chrono::seconds kHealthTimeout{10};

Answer text_answer(int status, std::string reason) {
  reason.push_back('\n');
  return Answer{status, "text/plain; charset=utf-8", std::move(reason)};
}

// A private directory made with mkdtemp (mode 0700) under $TMPDIR or /tmp,
// removed with everything in it when the object goes away.
class TempDir {
 public:
  static Result<TempDir> make() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base && *base) ? base : "/tmp";
    pattern += "/quor-sheet-export-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      return fail("cannot create a temporary directory in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                  std::strerror(errno));
    }
    return TempDir(buf.data());
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

Result<void> write_new_file(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + path + ": " + std::strerror(errno));
  if (const auto err = write_all(fd, data)) {
    ::close(fd);
    return fail("cannot write " + path + ": " + *err);
  }
  if (::close(fd) != 0) return fail("cannot write " + path + ": " + std::strerror(errno));
  return {};
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return data;
}

// The child's output as one line: its non-blank lines trimmed and joined by
// "; ", control characters blanked, invalid UTF-8 replaced, and the whole cut
// to a bounded length at a character boundary.
std::string one_line(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    std::size_t b = line.find_first_not_of(" \t\f\v");
    if (b != std::string_view::npos) {
      std::size_t e = line.find_last_not_of(" \t\f\v");
      if (!out.empty()) out += "; ";
      for (char c : line.substr(b, e - b + 1)) {
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
      }
    }
    start = end + 1;
  }
  if (out.size() > kMaxReasonBytes) {
    std::size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::string child_message(const RunResult& r) {
  std::string msg = one_line(r.err);
  if (msg.empty()) msg = one_line(r.out);
  return msg;
}

// Runs kicad-cli with `args` inside `dir`: HOME and TMPDIR point into the
// directory so KiCad's settings, caches and lock files stay private and go
// away with it.
Result<RunResult> run_kicad_cli(const ServiceOptions& options, const TempDir& dir,
                                std::vector<std::string> args, std::chrono::milliseconds timeout) {
  const std::string tmp = dir.path() + "/tmp";
  if (::mkdir(tmp.c_str(), 0700) != 0) return fail("cannot create " + tmp + ": " + std::strerror(errno));
  std::vector<std::string> argv{options.kicad_cli};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  RunOptions run;
  run.timeout = timeout;
  run.cwd = dir.path();
  run.max_output = kMaxChildOutput;
  run.env = {{"HOME", dir.path()},
             {"TMPDIR", tmp},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_CACHE_HOME", std::nullopt},
             {"XDG_DATA_HOME", std::nullopt},
             {"XDG_STATE_HOME", std::nullopt},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"KICAD_CONFIG_HOME", std::nullopt}};
  return run_process(argv, run);
}

std::string safe_for_log(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x21 || u >= 0x7f ? '?' : c);
  }
  return out;
}

// Admission for exports: at most `running` at once and `waiting` more
// blocked for a slot; anyone beyond that is turned away at once.
class ExportGate {
 public:
  enum class Admit { kRun, kBusy, kStopping };
  ExportGate(int running, int waiting) : max_running_(running), max_waiting_(waiting) {}

  Admit enter() {
    std::unique_lock lock(mu_);
    if (stopping_) return Admit::kStopping;
    if (running_ < max_running_) {
      ++running_;
      return Admit::kRun;
    }
    if (waiting_ >= max_waiting_) return Admit::kBusy;
    ++waiting_;
    cv_.wait(lock, [&] { return stopping_ || running_ < max_running_; });
    --waiting_;
    if (stopping_) return Admit::kStopping;
    ++running_;
    return Admit::kRun;
  }
  void leave() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_one();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int max_running_;
  const int max_waiting_;
  int running_ = 0;        // guarded by mu_
  int waiting_ = 0;        // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

// Start of the request being handled on this server thread (set before
// routing, read by the logger, which runs on the same thread afterwards).
thread_local std::optional<std::chrono::steady_clock::time_point> request_start;

}  // namespace

Answer export_sheet(std::string_view sheet, const ServiceOptions& options) {
  if (sheet.empty()) return text_answer(400, "empty request body: expected the text of a .kicad_sch sheet");
  if (!is_valid_utf8(sheet)) return text_answer(400, "request body is not valid UTF-8");

  auto dir = TempDir::make();
  if (!dir) return text_answer(500, dir.error().message);
  const std::string sheet_path = dir->path() + "/" + kSheetName;
  const std::string out_dir = dir->path() + "/out";
  if (auto w = write_new_file(sheet_path, sheet); !w) return text_answer(500, w.error().message);
  if (::mkdir(out_dir.c_str(), 0700) != 0) {
    return text_answer(500, "cannot create " + out_dir + ": " + std::strerror(errno));
  }

  auto run =
      run_kicad_cli(options, *dir, {"sch", "export", "svg", "--pages", "1", "--output", out_dir, sheet_path},
                    options.export_timeout);
  if (!run) return text_answer(500, "cannot run " + options.kicad_cli + ": " + run.error().message);
  if (run->timed_out) {
    return text_answer(504, "kicad-cli did not finish within " +
                                std::to_string(options.export_timeout.count()) + " s and was stopped");
  }
  const std::string msg = child_message(*run);
  if (run->term_signal != 0) {
    return text_answer(500, "kicad-cli ended by signal " + std::to_string(run->term_signal) +
                                (msg.empty() ? "" : ": " + msg));
  }
  if (run->exit_code == kKicadInvalidInput) {
    return text_answer(422, "kicad-cli cannot read the sheet: " + (msg.empty() ? "no message" : msg));
  }
  if (run->exit_code != 0) {
    return text_answer(500, "kicad-cli failed with exit status " + std::to_string(run->exit_code) +
                                (msg.empty() ? "" : ": " + msg));
  }
  auto svg = read_file(out_dir + "/" + kSvgName);
  if (!svg) return text_answer(500, "kicad-cli wrote no SVG" + (msg.empty() ? "" : ": " + msg));
  return Answer{200, "image/svg+xml", std::move(*svg)};
}

Answer kicad_cli_health(const ServiceOptions& options) {
  auto dir = TempDir::make();
  if (!dir) return text_answer(500, dir.error().message);
  auto run = run_kicad_cli(options, *dir, {"version"}, kHealthTimeout);
  if (!run) return text_answer(500, "cannot run " + options.kicad_cli + ": " + run.error().message);
  if (run->timed_out) return text_answer(500, "kicad-cli version did not answer in time");
  const std::string version = one_line(run->out);
  if (run->exit_code != 0 || version.empty()) {
    std::string msg = child_message(*run);
    return text_answer(500, "kicad-cli version failed" + (msg.empty() ? "" : ": " + msg));
  }
  return text_answer(200, "kicad-cli " + version);
}

struct ExportService::Impl {
  explicit Impl(ServiceOptions opts)
      : options(std::move(opts)), gate(options.max_concurrent, options.queue) {}

  void setup();
  void log(const httplib::Request& req, const httplib::Response& res);

  ServiceOptions options;
  ExportGate gate;
  httplib::Server server;
  std::mutex health_mu;  // one health check at a time
  std::mutex log_mu;
  std::atomic<bool> stopped{false};
  int port = -1;
};

void ExportService::Impl::setup() {
  // Enough threads for every admitted export plus a few for quick answers
  // (health, 503s) while all export slots are busy.
  const auto threads = static_cast<std::size_t>(options.max_concurrent + options.queue + 4);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_keep_alive_timeout(2);
  server.set_payload_max_length(options.max_body_bytes);

  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    request_start = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto set = [](httplib::Response& res, Answer a) {
    res.status = a.status;
    res.set_content(std::move(a.body), a.content_type.c_str());
  };

  server.Post(kExportPath, [this, set](const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > options.max_body_bytes) {
      set(res,
          text_answer(413, "request body larger than " + std::to_string(options.max_body_bytes) + " bytes"));
      return;
    }
    switch (gate.enter()) {
      case ExportGate::Admit::kBusy:
        set(res, text_answer(503, "too many exports in progress; try again later"));
        return;
      case ExportGate::Admit::kStopping:
        set(res, text_answer(503, "the service is shutting down"));
        return;
      case ExportGate::Admit::kRun:
        break;
    }
    struct Leave {
      ExportGate& g;
      ~Leave() { g.leave(); }
    } leave{gate};
    set(res, export_sheet(req.body, options));
  });

  server.Get(kHealthPath, [this, set](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(health_mu);
    set(res, kicad_cli_health(options));
  });

  // A known path asked with the wrong method.
  auto not_allowed = [set](const char* allow) {
    return [set, allow](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", allow);
      set(res, text_answer(405, std::string("method not allowed; use ") + allow));
    };
  };
  server.Get(kExportPath, not_allowed("POST"));
  server.Put(kExportPath, not_allowed("POST"));
  server.Patch(kExportPath, not_allowed("POST"));
  server.Delete(kExportPath, not_allowed("POST"));
  server.Options(kExportPath, not_allowed("POST"));
  server.Post(kHealthPath, not_allowed("GET"));
  server.Put(kHealthPath, not_allowed("GET"));
  server.Patch(kHealthPath, not_allowed("GET"));
  server.Delete(kHealthPath, not_allowed("GET"));
  server.Options(kHealthPath, not_allowed("GET"));

  // Answers the library makes itself (404, 413, 400 for malformed requests)
  // get a one-line reason too.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [set](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // The library parses form-encoded bodies itself and refuses those
        // over CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH with 413.
        if (res.status == 413 &&
            req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
          set(res,
              text_answer(413, "form-encoded body too large; send the sheet as application/octet-stream"));
          return httplib::Server::HandlerResponse::Handled;
        }
        switch (res.status) {
          case 400:
            set(res, text_answer(400, "malformed request"));
            break;
          case 404:
            set(res, text_answer(404, "not found"));
            break;
          case 413:
            set(res, text_answer(413, "request body too large"));
            break;
          default:
            set(res, text_answer(res.status, "request failed with status " + std::to_string(res.status)));
            break;
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) { log(req, res); });
}

// One line per request: method, path, status, body bytes as sent (after any
// compression) and milliseconds since routing began.
void ExportService::Impl::log(const httplib::Request& req, const httplib::Response& res) {
  long long ms = 0;
  if (request_start) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               *request_start)
             .count();
    request_start.reset();
  }
  std::string line = "quor-sheet-export: " + safe_for_log(req.method) + " " + safe_for_log(req.path) + " " +
                     std::to_string(res.status) + " " + std::to_string(res.body.size()) + " bytes " +
                     std::to_string(ms) + " ms\n";
  std::lock_guard lock(log_mu);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

ExportService::ExportService(ServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->setup();
}

ExportService::~ExportService() = default;

Result<int> ExportService::bind() {
  const ServiceOptions& o = impl_->options;
  errno = 0;
  int port = o.port == 0 ? impl_->server.bind_to_any_port(o.bind_address)
                         : (impl_->server.bind_to_port(o.bind_address, o.port) ? o.port : -1);
  if (port < 0) {
    int err = errno;
    return fail("cannot listen on " + o.bind_address + ":" + std::to_string(o.port) + ": " +
                (err != 0 ? std::strerror(err) : "the address cannot be used"));
  }
  impl_->port = port;
  return port;
}

std::string ExportService::url() const {
  const std::string& host = impl_->options.bind_address;
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port);
}

void ExportService::run() {
  if (!impl_->stopped) impl_->server.listen_after_bind();
}

void ExportService::stop() {
  impl_->stopped = true;
  impl_->gate.stop();
  impl_->server.stop();
}

}  // namespace quor
