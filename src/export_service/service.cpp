#include "export_service/service.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "export_service/budget.h"
#include "export_service/cache.h"
#include "util/access.h"
#include "util/gzip.h"
#include "util/http_server.h"
#include "util/io.h"
#include "util/json_writer.h"
#include "util/process.h"
#include "util/text.h"
namespace quor {
namespace {

constexpr const char* kExportPath = "/kicad/sch/export/svg";
constexpr const char* kProjectPath = "/kicad/sch/export/project/svg";
constexpr const char* kNetlistPath = "/kicad/sch/export/netlist";
constexpr const char* kProjectNetlistPath = "/kicad/sch/export/project/netlist";
constexpr const char* kHealthPath = "/health";

std::string safe_for_log(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x21 || u >= 0x7f ? '?' : c);
  }
  return out;
}

// Admission for exports: at most `running` at once and `waiting` more
// holding a place in the queue; anyone beyond that is turned away at once.
// A place is taken with reserve() by the request that starts an export; the
// export then waits in run_slot() for a running slot.
class ExportGate {
 public:
  enum class Admit { kRun, kBusy, kStopping, kCancelled };
  ExportGate(int running, int waiting) : max_running_(running), max_waiting_(waiting) {}

  Admit reserve() {
    std::lock_guard lock(mu_);
    if (stopping_) return Admit::kStopping;
    if (running_ + reserved_ >= max_running_ + max_waiting_) return Admit::kBusy;
    ++reserved_;
    return Admit::kRun;
  }
  // Waits for a running slot with a reserved place; gives the place up when
  // the service stops or `cancelled` turns true (then call wake()).
  Admit run_slot(const std::atomic<bool>& cancelled) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_ || cancelled || running_ < max_running_; });
    --reserved_;
    if (stopping_) return Admit::kStopping;
    if (cancelled) return Admit::kCancelled;
    ++running_;
    return Admit::kRun;
  }
  void leave() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
  }
  void wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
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
  int reserved_ = 0;       // guarded by mu_: places taken, not running yet
  bool stopping_ = false;  // guarded by mu_
};

// An eventfd that, once signalled, stays readable for every poller.
class Signal {
 public:
  Signal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Signal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// One export in progress, shared by every request that waits for it.
struct Job {
  std::string key;
  bool is_project = false;
  Product product = Product::kSvg;
  KicadInstallation kicad;  // the KiCad that answers
  std::string sheet;     // a single sheet: its text and name
  std::string name;
  ProjectFiles project;  // a whole project
  BodyCharge charge;     // the bytes of `sheet` or `project`, until the export is done with them
  const char* content_type = "image/svg+xml";
  bool cacheable = false;
  // Raised when `answer` or `plain` is set: clients that take the answer as
  // it is need wait no longer.
  Signal done;
  // Raised when `entry` (with its gzip form) is set too, or at once after
  // `done` when there is no entry: what clients asking for gzip wait for.
  Signal packed;
  std::atomic<bool> cancelled{false};  // set when the last waiter left
  int waiters = 0;  // guarded by the service's jobs_mu
  // Set before `done` is raised, read only after it.
  Answer answer;
  std::shared_ptr<const ExportCache::Entry> plain;
  // Set before `packed` is raised, read only after it.
  std::shared_ptr<const ExportCache::Entry> entry;
};

}  // namespace

std::string default_cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache";
  return {};
}

struct ExportService::Impl {
  explicit Impl(ServiceOptions opts)
      : options(std::move(opts)),
        gate(options.max_concurrent, options.queue),
        budget(options.body_budget_bytes),
        cache(options.cache_bytes, options.cache_folder),
        kicads(options.kicads) {
    limits.max_body_bytes = options.max_body_bytes;
    limits.body_limit_by_path = {{kProjectPath, options.max_project_bytes},
                                 {kProjectNetlistPath, options.max_project_bytes}};
    limits.head_timeout = options.request_timeout;
  }

  void serve_connection(Connection& connection);
  // Who may send a request, and whether its body fits the budget (then
  // it is charged to `charge`); decided before the body is read.
  ReadStatus check_head(const HttpRequest& request, std::size_t body_length, BodyCharge& charge) const;
  // The answer to one request; `entry` keeps an answer from the cache alive
  // while it is sent. Status kExportCancelled: the client left. `charge`
  // holds the request's body bytes; an export started for the request takes
  // it over.
  Answer route(HttpRequest& request, BodyCharge& charge, Connection& connection,
               std::shared_ptr<const ExportCache::Entry>& entry, bool& gzip);
  Answer export_request(HttpRequest& request, Product product, BodyCharge& charge, Connection& connection,
                        std::shared_ptr<const ExportCache::Entry>& entry);
  Answer project_request(HttpRequest& request, Product product, BodyCharge& charge, Connection& connection,
                         std::shared_ptr<const ExportCache::Entry>& entry);
  // The KiCad that answers a design made of `sheets`, or the answer that
  // refuses it (422: newer than every installation; 500: none can run).
  std::expected<KnownKicad, Answer> kicad_for(const std::vector<PostedSheet>& sheets);
  // Answers from the cache, from an identical export in progress, or from a
  // new export: `fill` is called once, with the new job to move the
  // request's data into (which also takes over `charge`), or with null when
  // no export starts for this request (the data can go). The client leaving
  // stops waiting.
  // A client that asks for gzip waits until the answer is compressed; one
  // that takes it as it is gets it as soon as it is made.
  Answer shared_export(Connection& connection, const std::optional<std::string>& version, const std::string& key,
                       const std::function<void(Job*)>& fill, BodyCharge& charge, const char* content_type,
                       bool wants_gzip, std::shared_ptr<const ExportCache::Entry>& entry);
  void run_job(const std::shared_ptr<Job>& job);
  void leave_job(const std::shared_ptr<Job>& job);
  std::string cache_summary() const;
  void log(std::string_view method, std::string_view path, int status, std::size_t bytes,
           std::chrono::steady_clock::time_point start);

  ServiceOptions options;
  HttpLimits limits;
  ExportGate gate;
  BodyBudget budget;
  ExportCache cache;
  // Its threads (connections and exports) are counted so run() can wait
  // for them.
  HttpListener listener;
  int port = -1;
  std::atomic<bool> stopped{false};

  std::mutex jobs_mu;
  std::map<std::string, std::shared_ptr<Job>> jobs;  // guarded by jobs_mu: exports in progress by key

  Kicads kicads;
  std::mutex log_mu;
};

std::expected<KnownKicad, Answer> ExportService::Impl::kicad_for(const std::vector<PostedSheet>& sheets) {
  auto known = kicads.known(options);
  if (known.empty()) {
    bool usable = false;
    return std::unexpected(text_answer(500, kicads.summary(usable)));
  }
  auto pick = choose_kicad(known, sheets);
  if (!pick) return std::unexpected(text_answer(422, std::move(pick.error())));
  return std::move(known[*pick]);
}

std::string ExportService::Impl::cache_summary() const {
  const auto s = cache.stats();
  if (!cache.enabled()) return "cache: off";
  const std::uint64_t lookups = s.hits + s.misses;
  char rate[32] = "-";
  if (lookups > 0) {
    std::snprintf(rate, sizeof rate, "%.1f%%", 100.0 * static_cast<double>(s.hits) / static_cast<double>(lookups));
  }
  return "cache: " + std::to_string(s.entries) + " entries, " + std::to_string(s.bytes) + " of " +
         std::to_string(s.bound) + " bytes, " + std::to_string(s.hits) + " hits, " + std::to_string(s.misses) +
         " misses, hit rate " + rate + (cache.folder().empty() ? ", in memory" : ", folder " + cache.folder());
}

void ExportService::Impl::leave_job(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(jobs_mu);
  if (--job->waiters > 0) return;
  if (job->cancelled.exchange(true)) return;
  const auto it = jobs.find(job->key);
  if (it != jobs.end() && it->second == job) jobs.erase(it);
  gate.wake();
}

void ExportService::Impl::run_job(const std::shared_ptr<Job>& job) {
  Answer answer;
  switch (gate.run_slot(job->cancelled)) {
    case ExportGate::Admit::kRun:
      answer = job->is_project
                   ? export_project(std::move(job->project), options, job->kicad, &job->cancelled, job->product)
                   : export_sheet(job->sheet, options, job->kicad, job->name, &job->cancelled, job->product);
      gate.leave();
      break;
    case ExportGate::Admit::kStopping:
      answer = text_answer(503, "the service is shutting down");
      break;
    default:
      answer = text_answer(kExportCancelled, "the export was stopped: nobody waits for it");
      break;
  }
  std::string().swap(job->sheet);
  job->project = {};
  job->charge.release();
  std::shared_ptr<const ExportCache::Entry> entry;
  // A project's answer always becomes an entry, which carries its gzip form.
  // Clients that take a project's answer (tens of MB) as it is, as the
  // program does on this machine, are answered before it is compressed; a
  // sheet's answer is compressed in a moment, and stored before anyone is
  // answered.
  if (answer.status == 200 && (job->cacheable || job->is_project)) {
    if (job->is_project) {
      job->plain = ExportCache::plain_entry(std::move(answer.body));
      job->done.raise();
      entry = ExportCache::make_entry(job->plain->svg());
    } else {
      entry = ExportCache::make_entry(answer.body);
      job->plain = entry;
    }
    if (job->cacheable) cache.put(job->key, entry);
    job->entry = entry;
  } else {
    job->answer = std::move(answer);
  }
  {
    std::lock_guard lock(jobs_mu);
    const auto it = jobs.find(job->key);
    if (it != jobs.end() && it->second == job) jobs.erase(it);
  }
  job->done.raise();
  job->packed.raise();
  if (entry && job->cacheable) cache.persist(job->key, entry);
}

Answer ExportService::Impl::export_request(HttpRequest& request, Product product, BodyCharge& charge,
                                           Connection& connection,
                                           std::shared_ptr<const ExportCache::Entry>& entry) {
  const std::string_view sheet = request.body;
  if (sheet.empty()) return text_answer(400, "empty request body: expected the text of a .kicad_sch sheet");
  if (!is_valid_utf8(sheet)) return text_answer(400, "request body is not valid UTF-8");
  const std::string name = safe_sheet_name(request.header("x-sheet-name"));

  auto kicad = kicad_for({PostedSheet{name, sheet_format(sheet)}});
  if (!kicad) return std::move(kicad.error());
  const std::optional<std::string> version =
      cache.enabled() ? std::optional<std::string>(kicad->name()) : std::nullopt;
  const std::string known = kicad->name();
  const std::string key =
      product == Product::kSvg ? export_key(known, name, sheet) : netlist_key(known, name, sheet);
  return shared_export(
      connection, version, key,
      [&](Job* job) {
        if (job) {
          job->sheet = std::move(request.body);
          job->name = name;
          job->product = product;
          job->kicad = kicad->installation;
        } else {
          std::string().swap(request.body);
        }
      },
      charge, product == Product::kSvg ? "image/svg+xml" : "text/plain; charset=utf-8",
      accepts_gzip(request.header("accept-encoding")), entry);
}

Answer ExportService::Impl::project_request(HttpRequest& request, Product product, BodyCharge& charge,
                                            Connection& connection,
                                            std::shared_ptr<const ExportCache::Entry>& entry) {
  const std::string_view coding = request.header("content-encoding");
  const auto is = [&](std::string_view name) {
    return coding.size() == name.size() && std::equal(coding.begin(), coding.end(), name.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  bool gzip = false;
  if (is("gzip") || is("x-gzip")) {
    gzip = true;
  } else if (!coding.empty() && !is("identity")) {
    return text_answer(415, "Content-Encoding " + shown_quoted(coding) + " is not supported; send the body as is or gzip");
  }
  // The JSON text is charged as the parser reads it (inflated or not); the
  // body as sent is given back once parsed, and the parsed files stay charged.
  auto project = read_project_body(request.body, gzip, options.max_project_bytes, &charge);
  charge.remove(request.body.size());
  std::string().swap(request.body);
  if (!project) {
    switch (project.error().fault) {
      case BodyFault::kTooLarge:
        return text_answer(413, project.error().reason);
      case BodyFault::kOverBudget:
        return text_answer(503, project.error().reason);
      default:
        return text_answer(400, project.error().reason);
    }
  }

  std::vector<PostedSheet> sheets;
  for (const auto& [file, text] : project->files) {
    if (file.ends_with(".kicad_sch")) sheets.push_back({file, sheet_format(text)});
  }
  auto kicad = kicad_for(sheets);
  if (!kicad) return std::move(kicad.error());
  const std::optional<std::string> version =
      cache.enabled() ? std::optional<std::string>(kicad->name()) : std::nullopt;
  const std::string known = kicad->name();
  const std::string key = product == Product::kSvg ? project_export_key(known, project->root, project->files)
                                                   : project_netlist_key(known, project->root, project->files);
  return shared_export(
      connection, version, key,
      [&](Job* job) {
        if (job) {
          job->is_project = true;
          job->product = product;
          job->kicad = kicad->installation;
          job->project = std::move(*project);
        } else {
          *project = {};
        }
      },
      charge, product == Product::kSvg ? "application/json" : "text/plain; charset=utf-8",
      accepts_gzip(request.header("accept-encoding")), entry);
}

Answer ExportService::Impl::shared_export(Connection& connection, const std::optional<std::string>& version,
                                          const std::string& key, const std::function<void(Job*)>& fill,
                                          BodyCharge& charge, const char* content_type, bool wants_gzip,
                                          std::shared_ptr<const ExportCache::Entry>& entry) {
  bool filled = false;
  // The request's data goes when no export of its own needs it.
  const auto drop = [&] {
    if (filled) return;
    filled = true;
    fill(nullptr);
    charge.release();
  };
  if (version) {
    if ((entry = cache.get(key))) {
      cache.count(true);
      drop();
      return Answer{200, content_type, {}};
    }
  }

  std::shared_ptr<Job> job;
  bool start = false;
  {
    std::lock_guard lock(jobs_mu);
    // The export may have finished between the lookup and here.
    if (version && (entry = cache.get_in_memory(key))) {
      cache.count(true);
      drop();
      return Answer{200, content_type, {}};
    }
    if (const auto it = jobs.find(key); it != jobs.end()) {
      job = it->second;
    } else {
      switch (gate.reserve()) {
        case ExportGate::Admit::kRun:
          break;
        case ExportGate::Admit::kStopping:
          return text_answer(503, "the service is shutting down");
        default:
          return text_answer(503, "too many exports in progress; try again later");
      }
      job = std::make_shared<Job>();
      if (!job->done.ok() || !job->packed.ok()) {
        gate.wake();
        return text_answer(500, "cannot create an event descriptor: " + std::string(std::strerror(errno)));
      }
      job->key = key;
      job->content_type = content_type;
      fill(job.get());
      filled = true;
      job->charge = std::move(charge);
      job->cacheable = version.has_value();
      jobs.emplace(key, job);
      start = true;
    }
    ++job->waiters;
  }
  drop();
  if (version) cache.count(false);
  if (start && !listener.start_thread([this, job] { run_job(job); })) {
    // No thread for the export: it ends at once for everyone waiting.
    job->answer = text_answer(503, "too many exports in progress; try again later");
    {
      std::lock_guard lock(jobs_mu);
      jobs.erase(key);
    }
    job->done.raise();
    job->packed.raise();
  }

  if (connection.wait_hangup_or(wants_gzip ? job->packed.fd() : job->done.fd())) {
    leave_job(job);
    return text_answer(kExportCancelled, "the client left");
  }
  {
    std::lock_guard lock(jobs_mu);
    --job->waiters;
  }
  if (const auto& made = wants_gzip ? job->entry : job->plain) {
    entry = made;
    return Answer{200, job->content_type, {}};
  }
  return job->answer;
}

ReadStatus ExportService::Impl::check_head(const HttpRequest& request, std::size_t body_length,
                                          BodyCharge& charge) const {
  const auto host = request.find_header("host");
  if (!host_allowed(host, options.allowed_hosts)) return ReadStatus::kForbidden;
  if (cross_origin(request.find_header("origin"), request.find_header("sec-fetch-site"), host)) {
    return ReadStatus::kForbidden;
  }
  if (!charge.add(body_length)) return ReadStatus::kBusy;
  return ReadStatus::kOk;
}

Answer ExportService::Impl::route(HttpRequest& request, BodyCharge& charge, Connection& connection,
                                  std::shared_ptr<const ExportCache::Entry>& entry, bool& gzip) {
  gzip = false;
  const bool sheet_route = request.path == kExportPath || request.path == kNetlistPath;
  if (sheet_route || request.path == kProjectPath || request.path == kProjectNetlistPath) {
    if (request.method != "POST") return text_answer(405, "method not allowed; use POST");
    const Product product =
        request.path == kNetlistPath || request.path == kProjectNetlistPath ? Product::kNetlist : Product::kSvg;
    Answer answer = sheet_route ? export_request(request, product, charge, connection, entry)
                                : project_request(request, product, charge, connection, entry);
    gzip = entry && accepts_gzip(request.header("accept-encoding")) && !entry->gzip().empty();
    return answer;
  }
  if (request.path == kHealthPath) {
    if (request.method != "GET") return text_answer(405, "method not allowed; use GET");
    // Answered from what is known, without running anything: a load
    // balancer may ask often.
    bool usable = false;
    std::string summary = kicads.summary(usable);
    if (!usable) return text_answer(500, std::move(summary));
    return text_answer(200, summary + "; " + cache_summary());
  }
  return text_answer(404, "not found");
}

void ExportService::Impl::serve_connection(Connection& connection) {
  const auto keep_alive_idle = std::chrono::milliseconds(2000);
  auto idle = options.request_timeout;
  const auto send_timeout = options.request_timeout;
  for (;;) {
    HttpRequest request;
    BodyCharge charge(budget);
    const ReadStatus status = connection.read_request(
        request, limits, idle,
        [&](const HttpRequest& head, std::size_t length) { return check_head(head, length, charge); });
    const auto start = std::chrono::steady_clock::now();
    idle = keep_alive_idle;
    Answer answer;
    switch (status) {
      case ReadStatus::kOk:
        break;
      case ReadStatus::kIdle:
      case ReadStatus::kStopped:
        return;
      case ReadStatus::kTimeout:
        answer = text_answer(408, "the request did not arrive in time: its head within " +
                                      std::to_string(options.request_timeout.count()) +
                                      " ms, its body at 64 KiB/s after that");
        break;
      case ReadStatus::kMalformed:
      case ReadStatus::kBadBody:
        answer = text_answer(400, "malformed request");
        break;
      case ReadStatus::kHeadTooLarge:
        answer = text_answer(431, "request head too large");
        break;
      case ReadStatus::kBodyTooLarge:
        answer = text_answer(413, "request body too large");
        break;
      case ReadStatus::kLengthMissing:
        answer = text_answer(411, "a Content-Length is required");
        break;
      case ReadStatus::kUnsupported:
        answer = text_answer(501, "Transfer-Encoding is not supported; send the body with a Content-Length");
        break;
      case ReadStatus::kForbidden:
        answer = text_answer(403, "forbidden: a request for another host name or from a web page");
        break;
      case ReadStatus::kBusy:
        answer = text_answer(503, "too many request bodies in progress; try again later");
        break;
    }
    std::shared_ptr<const ExportCache::Entry> entry;
    bool gzip = false;
    if (status == ReadStatus::kOk) answer = route(request, charge, connection, entry, gzip);
    std::string().swap(request.body);
    charge.release();
    // Known once the head was read, even when the body was refused.
    const std::string_view method = request.method.empty() ? "-" : std::string_view(request.method);
    const std::string_view path = request.path.empty() ? "-" : std::string_view(request.path);
    if (answer.status == kExportCancelled) {
      log(method, path, answer.status, 0, start);
      return;
    }
    HttpAnswer out;
    out.status = answer.status;
    out.content_type = answer.content_type;
    out.body = entry ? (gzip ? entry->gzip() : entry->svg()) : std::string_view(answer.body);
    if (gzip) out.content_encoding = "gzip";
    if (answer.status == 405) out.allow = request.path == kHealthPath ? "GET" : "POST";
    // Every 503 (exports, queue or body budget full; shutting down) is a
    // moment's state.
    if (answer.status == 503) out.retry_after = "1";
    out.close = status != ReadStatus::kOk || !request.keep_alive || stopped;
    const bool sent = connection.send(out, send_timeout, limits.min_body_rate);
    log(method, path, answer.status, out.body.size(), start);
    if (!sent || out.close) return;
  }
}

// One line per request: method, path, status, body bytes as sent (after any
// compression) and milliseconds since the request was read.
void ExportService::Impl::log(std::string_view method, std::string_view path, int status, std::size_t bytes,
                              std::chrono::steady_clock::time_point start) {
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::string line = "quor-sheet-export: " + safe_for_log(method) + " " + safe_for_log(path) + " " +
                     std::to_string(status) + " " + std::to_string(bytes) + " bytes " + std::to_string(ms) +
                     " ms\n";
  std::lock_guard lock(log_mu);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

ExportService::ExportService(ServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

ExportService::~ExportService() = default;

Result<int> ExportService::bind() {
  if (auto problem = impl_->cache.open()) {
    std::fprintf(stderr, "quor-sheet-export: %s; the cache stays in memory\n", problem->c_str());
  }
  const ServiceOptions& o = impl_->options;
  auto failure = [&](const std::string& why) {
    return fail("cannot listen on " + o.bind_address + ":" + std::to_string(o.port) + ": " + why);
  };
  if (o.port < 0 || o.port > 65535) return failure(::gai_strerror(EAI_SERVICE));
  const auto port = impl_->listener.bind(o.bind_address, static_cast<std::uint16_t>(o.port));
  if (!port) return failure(port.error().message);
  impl_->port = *port;
  // The versions of the KiCads are read meanwhile, so the first request and
  // every health check find them known.
  Impl* s = impl_.get();
  s->listener.start_thread([s] { s->kicads.known(s->options); });
  return *port;
}

std::string ExportService::url() const {
  const std::string& host = impl_->options.bind_address;
  bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port);
}

void ExportService::run() {
  Impl& s = *impl_;
  s.listener.run([&s](Connection& connection) { s.serve_connection(connection); }, s.options.max_connections);
  s.stopped = true;
  s.listener.stop();
  s.gate.stop();
  s.listener.wait();
}

void ExportService::stop() {
  impl_->stopped = true;
  impl_->gate.stop();
  impl_->listener.stop();
}

}  // namespace quor

