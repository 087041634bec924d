#include "server/server.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <zlib.h>

#include "kicad_sch/project.h"
#include "kicad_sch/render.h"
#include "page/assets.h"
#include "page/sheet_json.h"
#include "sch_parse/part_fields.h"
#include "util/access.h"
#include "server/cache.h"
#include "server/registration.h"
#include "util/gzip.h"
#include "util/http_server.h"
#include "util/io.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace quor {
// Helpers of the routes; a named namespace, as LiveServer::State holds its types.
namespace live {

// Request bodies above this size are refused with 413; a sheet is a few MB.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;
// Idle keep-alive connections are closed after this long; a connection
// serves at most this many requests.
constexpr std::chrono::milliseconds kKeepAlive{1000};
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr std::string_view kKeepAliveHeader = "timeout=1, max=1000";
// How long a stop waits for answers still being written; a load still
// rendering is not waited for.
constexpr std::chrono::milliseconds kStopGrace{2500};

// A whole design is exported in one run of kicad-cli: far longer than a sheet.
constexpr std::chrono::minutes kDesignDeadline{10};

constexpr std::string_view kOk = R"({"ok":true})";
constexpr std::string_view kNotFound = R"({"error":"not found"})";
constexpr std::string_view kTooLarge = R"({"error":"request body too large"})";
constexpr std::string_view kBadRequest = R"({"error":"bad request"})";
constexpr std::string_view kForbidden = R"({"error":"forbidden"})";
constexpr const char* kJson = "application/json";
constexpr const char* kSvg = "image/svg+xml";

// A design's drawing: GET /sheet/HASH.svg. Its address changes with its
// content, so a browser may keep it for good.
constexpr std::string_view kSheetPrefix = "/sheet/";
constexpr std::string_view kSheetSuffix = ".svg";
constexpr const char* kForever = "public, max-age=31536000, immutable";

// The current view with its /state answer, built once per load: escaping a
// multi-MB drawing on every request would cost tens of milliseconds.
// The answer texts are shared with the answers in flight, so serving one
// never copies it.
struct CurrentView {
  std::shared_ptr<const std::string> state;
  std::shared_ptr<const std::string> state_gzip;  // `state` gzip-compressed; null when compression failed
  std::string etag;                                // the version of `state` (entity_tag)
  // A design's drawings, gzip-compressed, by the hash their addresses
  // (sheet/HASH.svg) name; empty for a single sheet, whose drawing is in
  // `state`.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> drawings;
};

struct Answer {
  int status;
  std::shared_ptr<const std::string> body;
  const char* type;
  const char* encoding = nullptr;  // Content-Encoding of `body`, if any
  std::string etag = {};           // ETag of `body`, if any
  const char* cache = nullptr;     // Cache-Control, if any
  const char* vary = nullptr;      // Vary, if any
};

std::shared_ptr<const std::string> shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

Answer json_answer(int status, std::string_view body) { return {status, shared(std::string(body)), kJson}; }

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" -> space, "%XX" -> that byte, any other "%" unchanged; then lossy UTF-8.
std::string decode_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out.push_back(' ');
    } else if (v[i] == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return utf8_lossy(out);
}



// Inflates a request body sent with Content-Encoding gzip or deflate (the
// zlib format; either header is recognised) into `out`, holding at most
// `max_bytes` of output.
GunzipStatus inflate_body(std::string_view packed, std::size_t max_bytes, std::string& out) {
  out.clear();
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return GunzipStatus::kCorrupt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  GunzipStatus status = GunzipStatus::kCorrupt;
  char buf[64 * 1024];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - z.avail_out;
    if (got > max_bytes - out.size()) {
      status = GunzipStatus::kTooLarge;
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) status = GunzipStatus::kOk;
      break;
    }
    if (rc != Z_OK) break;  // damaged, or cut short (no progress: Z_BUF_ERROR)
  }
  inflateEnd(&z);
  return status;
}

std::shared_ptr<const std::string> state_text_for(const CurrentView* view) {
  static const auto empty = shared("{}");
  return view ? view->state : empty;
}

// The ETag of a /state text: a 64-bit FNV-1a hash of its bytes in hex,
// quoted. Derived from the content, so a page kept open across a restart of
// the server, or shown a sheet loaded again unchanged, sees the same version.
std::string entity_tag(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0xf]);
  out.push_back('"');
  return out;
}

// True when an If-None-Match value names `etag` (weak comparison: a "W/"
// prefix is ignored) or is "*".
bool none_match(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

// The address the serving line names for a bind address.
std::string shown_address(const std::string& bind) {
  if (bind == "0.0.0.0") return "127.0.0.1";
  if (bind == "::") return "[::1]";
  if (bind.find(':') != std::string::npos) return "[" + bind + "]";
  return bind;
}

// A flag that one thread raises and others wait for.
class Signal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The page as a server serves it: its <html> element says how many lookups
// an open page may ask ahead of the pointer for the sheet it shows, a
// quarter of the lookup queue (none without workers), so that the parts
// pointed at still find room in it.
std::string served_page(const EnrichmentOptions& enrichment) {
  std::string page(assets::index_html());
  const std::size_t ahead = enrichment.workers > 0 ? enrichment.max_queued / 4 : 0;
  constexpr std::string_view kHtml = "<html";
  if (const auto at = page.find(kHtml); at != std::string::npos)
    page.insert(at + kHtml.size(), " data-lookahead=\"" + std::to_string(ahead) + "\"");
  return page;
}

}  // namespace live

using namespace live;

struct LiveServer::State {
  explicit State(ServerOptions o)
      : options(std::move(o)), cache(options.enrichment), page(shared(served_page(options.enrichment))) {}

  const ServerOptions options;
  EnrichmentCache cache;
  const std::shared_ptr<const std::string> page;  // the viewer page as served

  mutable std::mutex view_mutex;
  std::shared_ptr<const CurrentView> view;  // guarded by view_mutex; null before the first load

  std::mutex load_mutex;
  std::condition_variable load_turn;  // serving_load changed
  std::uint64_t next_load = 0;        // guarded by load_mutex; ticket of the next load to arrive
  std::uint64_t serving_load = 0;     // guarded by load_mutex; ticket whose turn it is

  Signal stop;  // POST /shutdown answered, stop() called, or the listener ended

  std::shared_ptr<const CurrentView> current() const {
    std::lock_guard lock(view_mutex);
    return view;
  }

  // A load's result: the /state text and the parts to look up.
  struct Prepared {
    std::string state;
    std::vector<ServedDrawing> drawings;  // a design's, by sheet (served_design_json)
    std::vector<std::pair<std::string, std::string>> prefetch;
  };
  // Takes loads one at a time in arrival order: runs `render` in this load's
  // turn and makes its state the current view.
  Result<void> load_with(const std::function<Result<Prepared>()>& render);
  Result<void> load(std::string_view name, std::string_view text);
  Result<void> load_design(std::string_view name, Hierarchy hierarchy,
                           const std::map<std::string, std::string>& companions);
  Answer get_answer(const HttpRequest& req);
  // GET /sheet/HASH.svg: the current design's drawing named `hash`.
  Answer drawing_answer(const HttpRequest& req, std::string_view hash) const;
  Answer post_answer(const HttpRequest& req, std::string body);
  Answer load_answer(std::string body);
  // The answer to a request read whole.
  Answer respond(HttpRequest& req);
  // Serves the requests of one connection until it closes, its client is
  // too slow, or the server stops.
  void serve(Connection& connection);
  // 403 unless the request names this server, and, for `guarded` routes,
  // comes from a page of this server (or from no page at all).
  bool forbidden(const HttpRequest& req, bool guarded) const;
};

Result<void> LiveServer::State::load_with(const std::function<Result<Prepared>()>& render) {
  // Wait for this load's turn; the turn passes on however the load ends.
  std::uint64_t ticket;
  {
    std::unique_lock lock(load_mutex);
    ticket = next_load++;
    load_turn.wait(lock, [&] { return serving_load == ticket; });
  }
  struct NextTurn {
    State* s;
    ~NextTurn() {
      {
        std::lock_guard lock(s->load_mutex);
        ++s->serving_load;
      }
      s->load_turn.notify_all();
    }
  } next_turn{this};

  auto prepared = render();
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto fresh = std::make_shared<CurrentView>();
  fresh->state = shared(std::move(prepared->state));
  fresh->etag = entity_tag(*fresh->state);
  if (std::string packed = gzip_compress(*fresh->state); !packed.empty()) fresh->state_gzip = shared(std::move(packed));
  for (auto& drawing : prepared->drawings) {
    fresh->drawings.emplace(std::move(drawing.hash), shared(std::move(drawing.gzip)));
  }
  {
    std::lock_guard lock(view_mutex);
    view = std::move(fresh);
  }
  cache.prefetch(std::move(prepared->prefetch));
  return {};
}

// The parts of `components` worth looking up ahead of a hover, as the
// viewer asks for them: by the part number field when the symbol has one,
// else by its value, with its LCSC number.
void add_prefetch(std::vector<std::pair<std::string, std::string>>& out, const std::vector<Component>& components) {
  for (const auto& c : components) {
    std::string mpn = manufacturer_part_number(c.fields);
    if (mpn.empty()) mpn = c.value;
    if (!mpn.empty() || !c.lcsc.empty()) out.emplace_back(std::move(mpn), c.lcsc);
  }
}

Result<void> LiveServer::State::load(std::string_view name, std::string_view text) {
  return load_with([&]() -> Result<Prepared> {
    ExportOptions exporting = options.exporting;
    exporting.sheet_name = std::string(name);
    auto sheet = render_sheet(text, exporting, true);
    if (!sheet) return std::unexpected(std::move(sheet.error()));
    Prepared out;
    add_prefetch(out.prefetch, sheet->meta.components);
    out.state = sheet_json(*sheet, name);
    return out;
  });
}

Result<void> LiveServer::State::load_design(std::string_view name, Hierarchy hierarchy,
                                            const std::map<std::string, std::string>& companions) {
  return load_with([&]() -> Result<Prepared> {
    ExportOptions exporting = options.exporting;
    exporting.deadline = kDesignDeadline;
    auto project = render_project(std::move(hierarchy), companions, exporting, true);
    if (!project) return std::unexpected(std::move(project.error()));
    Prepared out;
    for (const auto& sheet : project->sheets) add_prefetch(out.prefetch, sheet.meta.components);
    out.state = served_design_json(*project, name, out.drawings);
    return out;
  });
}

bool LiveServer::State::forbidden(const HttpRequest& req, bool guarded) const {
  const auto host = req.find_header("host");
  if (!host_allowed(host, options.allow_hosts)) return true;
  return guarded && cross_origin(req.find_header("origin"), req.find_header("sec-fetch-site"), host);
}

Answer LiveServer::State::load_answer(std::string body) {
  if (!is_valid_utf8(body)) body.clear();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return json_answer(200, kOk);
  }
  if (!doc.is_object()) return json_answer(200, kOk);
  // The error with its causes: the export service's own reason comes as a
  // cause of the transport's message.
  const auto failed = [](const Error& error) {
    std::string out = "{\"error\":";
    append_json_string(out, error_line(error));
    out.append(",\"ok\":false}");
    return Answer{422, shared(std::move(out)), kJson};
  };
  // A whole design: {"root": "top.kicad_sch", "files": {"top.kicad_sch": "...", ...}},
  // the body the export service's project route takes.
  const auto root = doc.find("root");
  const auto files = doc.find("files");
  if (root != doc.end() && root->is_string() && files != doc.end() && files->is_object()) {
    std::map<std::string, std::string> sheets, companions;
    for (auto& [key, value] : files->items()) {
      if (!value.is_string()) return failed(Error("files: the value of " + key + " is not a text"));
      (key.ends_with(".kicad_sch") ? sheets : companions).emplace(key, std::move(value.get_ref<std::string&>()));
    }
    const std::string root_name = root->get<std::string>();
    auto hierarchy = read_hierarchy(root_name, files_in_memory(std::move(sheets)));
    if (!hierarchy) return failed(hierarchy.error());
    const auto given = doc.find("name");
    std::string name = given != doc.end() && given->is_string() ? given->get<std::string>() : std::string();
    if (name.empty()) {
      const std::string base = root_name.substr(root_name.rfind('/') + 1);
      name = base.substr(0, base.rfind('.'));
    }
    doc = nullptr;  // the texts now live in the hierarchy
    const auto loaded = load_design(name, std::move(*hierarchy), companions);
    if (!loaded) return failed(loaded.error());
    return json_answer(200, kOk);
  }
  const auto sheet = doc.find("kicadSch");
  if (sheet == doc.end() || !sheet->is_string()) return json_answer(200, kOk);
  const auto given = doc.find("name");
  const std::string name = given != doc.end() && given->is_string() ? given->get<std::string>() : "sheet";
  const auto loaded = load(name, sheet->get_ref<const std::string&>());
  if (!loaded) return failed(loaded.error());
  return json_answer(200, kOk);
}

Answer LiveServer::State::get_answer(const HttpRequest& req) {
  const std::string_view target = req.target;
  const std::string_view path = path_of(target);
  static const auto script = shared(std::string(assets::viewer_js()));
  static const auto icon = shared(std::string(assets::favicon_svg()));
  const bool drawing = path.starts_with(kSheetPrefix) && path.ends_with(kSheetSuffix) &&
                       path.size() > kSheetPrefix.size() + kSheetSuffix.size();
  const bool guarded = path == "/state" || path == "/enrich" || drawing;
  if (forbidden(req, guarded)) return json_answer(403, kForbidden);
  if (drawing) {
    return drawing_answer(req, path.substr(kSheetPrefix.size(),
                                           path.size() - kSheetPrefix.size() - kSheetSuffix.size()));
  }
  if (path == "/" || path == "/index.html") return {200, page, "text/html; charset=utf-8"};
  if (path == "/viewer.js") return {200, script, "application/javascript"};
  // Browsers ask for /favicon.ico on their own; the same picture answers.
  if (path == "/favicon.svg" || path == "/favicon.ico") return {200, icon, "image/svg+xml"};
  if (path == "/state") {
    // Open pages ask again with the version they show; while it is current
    // the answer is an empty 304.
    const auto view = current();
    static const std::string empty_tag = entity_tag("{}");
    const std::string& etag = view ? view->etag : empty_tag;
    if (none_match(req.header("if-none-match"), etag)) return {304, nullptr, nullptr, nullptr, etag};
    const bool gz = accepts_gzip(req.header("accept-encoding"));
    if (view && gz && view->state_gzip) return {200, view->state_gzip, kJson, "gzip", etag};
    return {200, state_text_for(view.get()), kJson, nullptr, etag};
  }
  if (path == "/enrich") {
    const auto [mpn, lcsc] = enrich_inputs(query_of(target));
    return {200, shared(cache.answer(mpn, lcsc)), kJson};
  }
  return json_answer(404, kNotFound);
}

Answer LiveServer::State::drawing_answer(const HttpRequest& req, std::string_view hash) const {
  const auto view = current();
  if (!view) return json_answer(404, kNotFound);
  const auto found = view->drawings.find(hash);
  if (found == view->drawings.end()) return json_answer(404, kNotFound);
  // The gzip text as it was compressed at the load; a client that takes no
  // gzip gets it inflated, under a tag of its own.
  const bool gz = accepts_gzip(req.header("accept-encoding"));
  std::string etag = "\"" + std::string(hash) + (gz ? "-gzip\"" : "\"");
  if (none_match(req.header("if-none-match"), etag)) {
    return {304, nullptr, nullptr, nullptr, std::move(etag), kForever, "Accept-Encoding"};
  }
  if (gz) return {200, found->second, kSvg, "gzip", std::move(etag), kForever, "Accept-Encoding"};
  std::string plain;
  if (gunzip_bounded(*found->second, std::string::npos, plain) != GunzipStatus::kOk) return {500, nullptr, nullptr};
  return {200, shared(std::move(plain)), kSvg, nullptr, std::move(etag), kForever, "Accept-Encoding"};
}

Answer LiveServer::State::post_answer(const HttpRequest& req, std::string body) {
  const std::string_view path = path_of(req.target);
  const bool guarded = path == "/load" || path == "/shutdown";
  if (forbidden(req, guarded)) return json_answer(403, kForbidden);
  if (path == "/load") return load_answer(std::move(body));
  if (path == "/shutdown") return json_answer(200, kOk);
  return json_answer(404, kNotFound);
}

Answer LiveServer::State::respond(HttpRequest& req) {
  if (req.method == "GET") return get_answer(req);
  if (req.method != "POST") {
    // HEAD, PUT and every other method.
    return forbidden(req, false) ? json_answer(403, kForbidden) : json_answer(404, kNotFound);
  }
  std::string body = std::move(req.body);
  // A compressed body is taken inflated, within the same limit.
  const std::string_view coding = req.header("content-encoding");
  if (coding == "gzip" || coding == "deflate") {
    std::string plain;
    switch (inflate_body(body, kMaxBody, plain)) {
      case GunzipStatus::kOk:
        break;
      case GunzipStatus::kTooLarge:
        return json_answer(413, kTooLarge);
      case GunzipStatus::kCorrupt:
        return json_answer(400, kBadRequest);
    }
    body = std::move(plain);
  }
  return post_answer(req, std::move(body));
}

void LiveServer::State::serve(Connection& connection) {
  const ConnectionLimits& limits = options.connections;
  HttpLimits reading;
  reading.max_body_bytes = kMaxBody;
  reading.head_timeout = limits.header;
  reading.min_body_rate = limits.min_rate;
  reading.chunked_bodies = true;
  for (std::size_t served = 1;; ++served) {
    HttpRequest req;
    const ReadStatus status = connection.read_request(req, reading, kKeepAlive);
    Answer answer;
    switch (status) {
      case ReadStatus::kOk:
        try {
          answer = respond(req);
        } catch (const std::exception&) {
          // Out of memory, say: this request fails, the server goes on.
          answer = Answer{500, nullptr, nullptr};
        }
        break;
      case ReadStatus::kBodyTooLarge:
        // A client that sends its body without waiting for an interim answer
        // reads this one once the body is through.
        if (!req.expects_continue() && !connection.discard(req.body_length, reading)) return;
        answer = json_answer(413, kTooLarge);
        break;
      case ReadStatus::kMalformed:
      case ReadStatus::kHeadTooLarge:
        // Not an HTTP request: a bare 400.
        answer = Answer{400, nullptr, nullptr};
        break;
      case ReadStatus::kBadBody:
      case ReadStatus::kLengthMissing:
      case ReadStatus::kUnsupported:
        answer = json_answer(400, kBadRequest);
        break;
      default:
        // Idle, stopped, or too slow: closed without an answer.
        return;
    }
    HttpAnswer out;
    out.status = answer.status;
    out.etag = answer.etag;
    if (answer.cache) out.cache_control = answer.cache;
    if (answer.vary) out.vary = answer.vary;
    if (answer.body) {
      out.content_type = answer.type;
      out.body = *answer.body;
    }
    if (answer.encoding) out.content_encoding = answer.encoding;
    out.keep_alive = kKeepAliveHeader;
    out.head_only = req.method == "HEAD";
    // An open page's poll (304) closes its connection after the answer, so a
    // page holds no connection thread between its polls.
    out.close = status != ReadStatus::kOk || !req.keep_alive || served >= kKeepAliveRequests ||
                answer.status == 304;
    const bool sent = connection.send(out, limits.header, limits.min_rate);
    if (req.method == "POST" && req.path == "/shutdown" && answer.status == 200) stop.raise();
    if (!sent || out.close) return;
  }
}

std::pair<std::string, std::string> enrich_inputs(std::string_view query) {
  std::optional<std::string_view> mpn;
  std::optional<std::string_view> lcsc;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (name == "mpn") mpn = value;
    if (name == "lcsc") lcsc = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {mpn ? decode_value(*mpn) : std::string(), lcsc ? decode_value(*lcsc) : std::string()};
}

LiveServer::LiveServer(ServerOptions options) : state_(std::make_shared<State>(std::move(options))) {}

LiveServer::~LiveServer() = default;

EnrichmentCache& LiveServer::enrichment() { return state_->cache; }

std::string LiveServer::state_json() const { return *state_text_for(state_->current().get()); }

Result<void> LiveServer::load_sheet(std::string_view name, std::string_view text) {
  return state_->load(name, text);
}

Result<void> LiveServer::load_design(std::string_view name, Hierarchy hierarchy,
                                     const std::map<std::string, std::string>& companions) {
  return state_->load_design(name, std::move(hierarchy), companions);
}

void LiveServer::stop() { state_->stop.raise(); }

Result<void> LiveServer::run() {
  State* const s = state_.get();
  const std::uint16_t port = s->options.port;
  const std::string& address = s->options.bind;
  HttpListener listener;
  const auto bound = listener.bind(address, port);
  if (!bound) return fail("bind " + std::to_string(port) + ": " + bound.error().message);
  const std::uint16_t actual = *bound;

  const std::string line =
      "[quor-schematic-viewer] serving on http://" + shown_address(address) + ":" + std::to_string(actual) + "\n";
  if (const auto err = write_all(2, line)) return fail(ErrorKind::kTerminal, "failed printing to stderr: " + *err);

  // The connection threads hold this state while they run: after a stop
  // one may still be finishing a load whose answer nobody waits for.
  std::thread accepting;
  try {
    accepting = std::thread([&listener, state = state_] {
      listener.run([state](Connection& connection) { state->serve(connection); },
                   static_cast<int>(state->options.connections.max_connections));
      state->stop.raise();
    });
  } catch (const std::system_error& e) {
    return fail(std::string("listen: ") + e.what());
  }
  if (s->options.on_listening) s->options.on_listening(actual);
  const std::string host = container_host(s->options.container_host);
  // Registration goes out beside the serving; a stop waits for it, so the
  // container host never gets the unregistration first.
  std::thread registering;
  try {
    registering = std::thread(
        [host, body = register_body(actual)] { send_port_forward(host, kPortForwardPort, body); });
  } catch (const std::system_error&) {
    // Registration is best effort.
  }

  s->stop.wait();
  if (registering.joinable()) registering.join();
  send_port_forward(host, kPortForwardPort, unregister_body(actual));
  listener.stop();
  accepting.join();
  // Idle connections end at once; answers being written get a moment.
  listener.wait_for(kStopGrace);
  return {};
}

}  // namespace quor
