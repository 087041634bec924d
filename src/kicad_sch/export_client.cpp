#include "kicad_sch/export_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/gzip.h"
#include "util/json_writer.h"
#include "util/text.h"

// PEM bundle of the trusted root authorities, built into the program.
extern const char kCaBundle[];
extern const std::size_t kCaBundle_size;

namespace quor {
namespace {

constexpr std::string_view kEndpointPath = "/kicad/sch/export/svg";
constexpr std::string_view kProjectPath = "/kicad/sch/export/project/svg";
constexpr std::string_view kPrefix = "quor-sheet-export: ";
constexpr const char* kUserAgent = "quor-schematic-viewer/0.1.0";
constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
constexpr std::size_t kMaxProjectBody = 512 * 1024 * 1024;
// How much of an error answer's body is kept as the service's reason.
constexpr std::size_t kMaxReason = 500;
// Four redirects are followed; a redirect answer to the fifth request fails.
constexpr int kMaxHops = 4;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// libcurl's process-wide set-up, done once whichever thread calls first.
bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// A certificate store holding every certificate of the PEM text `pem`.
StorePtr make_store(std::string_view pem) {
  StorePtr store(X509_STORE_new());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!store || !bio) return nullptr;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return store;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) X509_STORE_add_cert(store.get(), info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return store;
}

// The built-in roots, parsed on first use and never changed afterwards.
X509_STORE* builtin_roots() {
  static const StorePtr store = make_store({kCaBundle, kCaBundle_size});
  return store.get();
}

// The roots of one call: the given PEM text, or the built-in ones. Parsed
// only when a TLS connection is made, so plain http never pays for it.
struct Roots {
  std::string_view pem;  // empty = the built-in roots
  StorePtr own;          // parsed from `pem` on first use
  X509_STORE* get() {
    if (pem.empty()) return builtin_roots();
    if (!own) own = make_store(pem);
    return own.get();
  }
};

// Installs the trusted roots in every TLS context of a transfer, replacing
// whatever store libcurl set up, so the system's store is never consulted.
CURLcode install_roots(CURL*, void* ssl_ctx, void* roots) {
  X509_STORE* store = static_cast<Roots*>(roots)->get();
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// The last part of `path` with every byte outside A-Z a-z 0-9 - _ . ~ as %XX.
std::string percent_encoded_basename(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string trim_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  CurlString owned(raw);
  return std::string(raw);
}

// `url` without user name, password and login options, for messages. A URL
// that does not parse loses everything between the scheme and the last "@"
// of its authority instead.
std::string display_url(const std::string& url) {
  UrlPtr u(curl_url());
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    if (auto shown = url_part(u.get(), CURLUPART_URL)) return *shown;
  }
  std::string shown = url;
  std::size_t start = shown.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = shown.find_first_of("/?#", start);
  if (end == std::string::npos) end = shown.size();
  const std::size_t at = std::string_view(shown).substr(start, end - start).rfind('@');
  if (at != std::string_view::npos) shown.erase(start, at + 1);
  return shown;
}

// `location` resolved against `current`, or nothing when it does not parse.
std::optional<std::string> resolve_location(const std::string& current, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags) != CURLUE_OK) return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Why a transfer was cut short on purpose from the header callback.
enum class Stop { kNone, kErrorStatus, kRedirect, kTooManyRedirects };

// State of one request of the exchange, shared with the libcurl callbacks.
struct Hop {
  bool is_get = false;  // the request is a GET (after a 301/302/303)
  int hops_followed = 0;

  long status = 0;
  std::string location;
  long long content_length = -1;  // of the current answer, when given
  bool encoded = false;           // the current answer has a Content-Encoding
  bool final_head = false;  // the head of the answer that ends the exchange arrived
  Stop stop = Stop::kNone;
  bool too_big = false;
  std::size_t max_body = kMaxBody;  // after content decoding
  std::string body;
};

// 301, 302 and 303 are followed with a GET. 307 and 308 would repeat the
// POST of the sheet; they are final answers, like every other 3xx.
bool followable(const Hop& hop) { return hop.status == 301 || hop.status == 302 || hop.status == 303; }

// Reserves room for `n` bytes; a large buffer is backed by huge pages where
// the system offers them, which spares thousands of page faults as it fills.
void reserve_body(std::string& body, std::size_t n) {
  body.reserve(n);
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (n < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + n) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Called once per head line. At the blank line that ends a head, decides
// whether this answer ends the exchange; error statuses and redirects stop
// the transfer without reading their bodies.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (hop.final_head) return n;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    const std::size_t sp = line.find(' ');
    hop.status = 0;
    for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      hop.status = hop.status * 10 + (line[i] - '0');
    }
    hop.location.clear();
    hop.content_length = -1;
    hop.encoded = false;
  } else if (starts_with_icase(line, "location:")) {
    if (hop.location.empty()) hop.location = trim(line.substr(9));
  } else if (starts_with_icase(line, "content-length:")) {
    const std::string_view v = trim(line.substr(15));
    long long n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc{} && end == v.data() + v.size()) hop.content_length = n;
  } else if (starts_with_icase(line, "content-encoding:")) {
    hop.encoded = !trim(line.substr(17)).empty();
  } else if (trim(line).empty()) {
    if (hop.status < 200) return n;  // an interim answer; the real head follows
    if (hop.status >= 400) {
      // The body is the service's reason; on_body keeps its start.
      hop.stop = Stop::kErrorStatus;
      hop.final_head = true;
      return n;
    }
    if (hop.status >= 300 && hop.status <= 398 && !hop.location.empty()) {
      if (hop.hops_followed >= kMaxHops) {
        hop.stop = Stop::kTooManyRedirects;
        return 0;
      }
      if (followable(hop)) {
        hop.stop = Stop::kRedirect;
        return 0;
      }
    }
    hop.final_head = true;
    // Room for the whole body at once, so it is received without being
    // moved: its length when sent as is; a compressed SVG grows about
    // sevenfold (reserved address space costs nothing until it is used).
    if (hop.content_length > 0) {
      const auto length = static_cast<std::size_t>(hop.content_length);
      const std::size_t room = hop.encoded ? (length > hop.max_body / 8 ? hop.max_body : length * 8) : length;
      reserve_body(hop.body, std::min(room, hop.max_body));
    }
  }
  return n;
}

// Receives the decoded body; refuses to grow it past the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.stop == Stop::kErrorStatus) {
    hop.body.append(data, std::min(n, kMaxReason + 4 - hop.body.size()));
    return hop.body.size() > kMaxReason ? 0 : n;  // enough of the reason: stop reading
  }
  if (n > hop.max_body - hop.body.size()) {
    hop.too_big = true;
    return 0;
  }
  hop.body.append(data, n);
  return n;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  const std::string_view d = trim(detail);
  if (!d.empty() && d != text) {
    text += ": ";
    text += d;
  }
  return text;
}

// The start of an error answer as one line of plain text: its first 500
// bytes (a character cut at the end is dropped), invalid UTF-8 as U+FFFD,
// line breaks and tabs as spaces, other control characters removed.
std::string reason_text(std::string_view body) {
  std::size_t n = std::min(body.size(), kMaxReason);
  // A cut inside a character moves back to the character's first byte.
  const auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80;
  };
  if (n < body.size()) {
    std::size_t start = n;
    while (start > 0 && n - start < 3 && continuation(start)) --start;
    n = start;
  }
  const std::string text = utf8_lossy(body.substr(0, n));
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;  // U+0080 to U+009F
    } else {
      out += text[i];
    }
  }
  return std::string(trim(out));
}

// Where the base URL came from, for the hints of connection failures.
std::string base_source(const ExportOptions& options) {
  const BaseSource source = options.base ? options.base_source : BaseSource::kBuiltIn;
  switch (source) {
    case BaseSource::kCaller:
      return "";
    case BaseSource::kEnvironment:
      return " (the address in KICAD_SERVICE_API)";
    case BaseSource::kBuiltIn:
      break;
  }
  return " (the built-in default address; KICAD_SERVICE_API is not set)";
}

// What went wrong and what to do, for the transport failures a user can fix.
std::vector<std::string> transport_causes(CURL* h, CURLcode rc, const std::string& url,
                                          const ExportOptions& options, bool redirected) {
  const std::string source = redirected ? "" : base_source(options);
  std::vector<std::string> causes;
  if (rc == CURLE_COULDNT_CONNECT) {
    const char* ip = nullptr;
    long port = 0;
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    // libcurl leaves the address empty when no connection was made; the URL
    // still names the host and port that were tried.
    std::string where = display_url(url);
    if (ip != nullptr && *ip != '\0') {
      where = std::string(ip) + " port " + std::to_string(port);
    } else if (UrlPtr u(curl_url()); u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                                                       CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      const auto host = url_part(u.get(), CURLUPART_HOST);
      const auto port_text = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
      if (host && port_text) where = *host + " port " + *port_text;
    }
    causes.push_back(os_errno == ECONNREFUSED ? "nothing is listening at " + where + source
                                              : "cannot connect to " + where + source + ": " +
                                                    std::strerror(static_cast<int>(os_errno)));
    causes.push_back(
        "start `quor-sheet-export` or set KICAD_SERVICE_API to the address of a running export service");
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    causes.push_back("the host name in " + display_url(url) + " is not known" + source +
                     ": check KICAD_SERVICE_API");
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    const auto ms = options.deadline.count();
    causes.push_back("no complete answer within " +
                     (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                     ": check that the export service is running and not overloaded");
  }
  return causes;
}

template <class T>
void set(CURL* h, CURLoption option, T value) {
  if (curl_easy_setopt(h, option, value) != CURLE_OK) {
    throw std::runtime_error("libcurl rejected option " + std::to_string(option));
  }
}

}  // namespace

ExportOptions export_service_options(const char* setting) {
  ExportOptions options;
  if (setting == nullptr || !is_valid_utf8(setting)) {
    options.base = trim_trailing_slashes(QUOR_DEFAULT_SERVICE_BASE);
    options.base_source = BaseSource::kBuiltIn;
  } else {
    options.base = trim_trailing_slashes(setting);
    options.base_source = BaseSource::kEnvironment;
  }
  return options;
}

namespace {

// One POST to the service and what it needs: the endpoint's path, the body
// and its header lines, the bound of the decoded answer and how to name it
// when it is over.
struct Post {
  std::string_view path;
  std::string_view body;
  std::vector<std::string> headers;
  std::size_t max_answer = kMaxBody;
  std::string too_big;  // "the drawing is larger than the limit of 10 MiB"
};

// The decoded body of a successful answer and the URL that gave it.
struct Received {
  std::string body;
  std::string url;
};

// Sends `post` to the service (redirects, deadline, trusted roots and error
// messages as export_sheet_svg describes) and returns the final answer's
// body when its status is below 400.
Result<Received> post_to_service(const Post& post, const ExportOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const std::string first_url =
      trim_trailing_slashes(options.base ? *options.base : std::string(QUOR_DEFAULT_SERVICE_BASE)) +
      std::string(post.path);

  // Only absolute URLs are accepted: no scheme is guessed for a bare host.
  {
    UrlPtr u(curl_url());
    const CURLUcode uc = u ? curl_url_set(u.get(), CURLUPART_URL, first_url.c_str(), CURLU_NON_SUPPORT_SCHEME)
                           : CURLUE_OUT_OF_MEMORY;
    if (uc != CURLUE_OK) {
      return fail(std::string(kPrefix) + display_url(first_url) + ": bad URL: " + curl_url_strerror(uc));
    }
  }

  if (!global_init()) return fail(std::string(kPrefix) + "cannot initialise libcurl");
  EasyPtr easy(curl_easy_init());
  if (!easy) return fail(std::string(kPrefix) + "cannot create an HTTP client");
  CURL* h = easy.get();

  SlistPtr headers;
  for (const std::string& line : post.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail(std::string(kPrefix) + "out of memory");
    headers.release();
    headers.reset(grown);
  }

  char errbuf[CURL_ERROR_SIZE];
  Hop hop;
  hop.max_body = post.max_answer;
  Roots roots{options.trusted_roots, nullptr};
  const long connect_ms = std::max<long>(1, static_cast<long>(options.connect_timeout.count()));
  try {
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_ERRORBUFFER, errbuf);
    set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_FOLLOWLOCATION, 0L);
    set(h, CURLOPT_PROXY, "");
    set(h, CURLOPT_NOPROXY, "*");
    set(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(h, CURLOPT_SSL_CTX_FUNCTION, &install_roots);
    set(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&roots));
    set(h, CURLOPT_USERAGENT, kUserAgent);
    set(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    set(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    set(h, CURLOPT_HEADERFUNCTION, &on_header);
    set(h, CURLOPT_HEADERDATA, &hop);
    set(h, CURLOPT_WRITEFUNCTION, &on_body);
    set(h, CURLOPT_WRITEDATA, &hop);
    set(h, CURLOPT_POST, 1L);
    // Never a null pointer: libcurl would read the body from its read callback.
    set(h, CURLOPT_POSTFIELDS, post.body.empty() ? "" : post.body.data());
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
    set(h, CURLOPT_HTTPHEADER, headers.get());
  } catch (const std::runtime_error& e) {
    return fail(std::string(kPrefix) + e.what());
  }

  std::string url = first_url;
  for (;;) {
    const auto remaining =
        options.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (remaining.count() <= 0) {
      return fail(std::string(kPrefix) + display_url(url) + ": " +
                  curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + ": the deadline of " +
                  std::to_string(options.deadline.count()) + " ms passed before the request was sent");
    }
    errbuf[0] = '\0';
    hop.status = 0;
    hop.location.clear();
    hop.final_head = false;
    hop.stop = Stop::kNone;
    hop.too_big = false;
    hop.body.clear();
    if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())) != CURLE_OK) {
      return fail(std::string(kPrefix) + display_url(url) + ": cannot configure the request");
    }

    const CURLcode rc = curl_easy_perform(h);

    switch (hop.stop) {
      case Stop::kErrorStatus: {
        std::string message =
            std::string(kPrefix) + display_url(url) + ": status code " + std::to_string(hop.status);
        if (hop.hops_followed > 0) message += " (redirected from " + display_url(first_url) + ")";
        Error error(std::move(message));
        if (std::string reason = reason_text(hop.body); !reason.empty())
          error.causes.push_back(std::move(reason));
        return std::unexpected(std::move(error));
      }
      case Stop::kTooManyRedirects:
        return fail(std::string(kPrefix) + display_url(url) + ": too many redirects (" +
                    std::to_string(kMaxHops) + " followed, another " + std::to_string(hop.status) +
                    " answer)");
      case Stop::kRedirect: {
        auto next = resolve_location(url, hop.location);
        if (!next) return fail(std::string(kPrefix) + display_url(url) + ": bad redirect location");
        url = std::move(*next);
        ++hop.hops_followed;
        if (!hop.is_get) {
          // The sheet is not sent again: the redirect target is fetched with GET.
          hop.is_get = true;
          if (curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) != CURLE_OK ||
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr)) != CURLE_OK) {
            return fail(std::string(kPrefix) + display_url(url) + ": cannot configure the request");
          }
        }
        continue;
      }
      case Stop::kNone:
        break;
    }
    if (hop.too_big) {
      return std::unexpected(Error(std::string(kPrefix) + display_url(url) + ": the answer is too big",
                                   post.too_big + " (" + std::to_string(post.max_answer) + " bytes)"));
    }
    if (rc != CURLE_OK) {
      if (hop.final_head) {
        return fail("reading the answer body from " + display_url(url) + " failed: " + describe(rc, errbuf));
      }
      Error error(std::string(kPrefix) + display_url(url) + ": " + describe(rc, errbuf));
      error.causes = transport_causes(h, rc, url, options, hop.hops_followed > 0);
      return std::unexpected(std::move(error));
    }
    break;
  }
  return Received{std::move(hop.body), std::move(url)};
}

}  // namespace

Result<std::string> export_sheet_svg(std::string_view sheet, const ExportOptions& options) {
  Post post{.path = kEndpointPath,
            .body = sheet,
            .headers = {"Content-Type: application/octet-stream", "Expect:"},
            .max_answer = kMaxBody,
            .too_big = "the drawing is larger than the limit of 10 MiB"};
  if (!options.sheet_name.empty()) {
    std::string name_header = "X-Sheet-Name: " + percent_encoded_basename(options.sheet_name);
    if (!name_header.ends_with(".kicad_sch")) name_header += ".kicad_sch";
    post.headers.push_back(std::move(name_header));
  }
  auto received = post_to_service(post, options);
  if (!received) return std::unexpected(std::move(received.error()));

  // The answer is usually valid UTF-8 already: keep it without a copy.
  std::string text = is_valid_utf8(received->body) ? std::move(received->body) : utf8_lossy(received->body);
  if (text.find("<path") == std::string::npos) {
    return std::unexpected(
        Error("quor-sheet-export returned an empty sheet",
              "the answer from " + display_url(received->url) + " holds no drawing (no <path> element)"));
  }
  return text;
}

namespace {

// Receives the parser's events for the project answer,
// {"sheets": {NAME: SVG, ...}}, moving each drawing into `sheets`. Other
// members of the top object are skipped; anything else stops it with the
// reason.
class SheetsReader {
 public:
  using json = nlohmann::json;
  std::map<std::string, std::string> sheets;
  std::string problem;
  bool has_sheets = false;

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("a number"); }
  bool number_float(json::number_float_t, const std::string&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }
  bool string(std::string& text) {
    if (at_ == At::kSheet) {
      sheets[name_] = std::move(text);
      at_ = At::kSheets;
      return true;
    }
    return scalar("a string");
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (at_ == At::kTop) {
      if (name == "sheets") {
        if (has_sheets) return fail("\"sheets\" appears twice");
        has_sheets = true;
        at_ = At::kSheetsValue;
      } else {
        at_ = At::kSkip;  // a member this client does not know
      }
      return true;
    }
    if (at_ == At::kSheets) {
      if (sheets.contains(name)) return fail("sheet " + name + " appears twice");
      name_ = std::move(name);
      at_ = At::kSheet;
    }
    return true;  // a key inside a skipped value
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (problem.empty()) problem = "not valid JSON (at byte " + std::to_string(position > 0 ? position - 1 : 0) + ")";
    return false;
  }

 private:
  enum class At { kStart, kTop, kSheetsValue, kSheets, kSheet, kSkip, kDone };
  static constexpr int kMaxSkipDepth = 64;

  bool scalar(const char* kind) {
    switch (at_) {
      case At::kSkip:
        if (skip_depth_ == 0) at_ = At::kTop;
        return true;
      case At::kSheetsValue:
        return fail(std::string("\"sheets\" is ") + kind + ", not an object");
      case At::kSheet:
        return fail("the drawing of " + name_ + " is " + kind + ", not a string");
      default:
        return fail("not a JSON object");
    }
  }
  bool open(bool object) {
    if (object && at_ == At::kStart) {
      at_ = At::kTop;
      return true;
    }
    if (object && at_ == At::kSheetsValue) {
      at_ = At::kSheets;
      return true;
    }
    if (at_ == At::kSkip) return ++skip_depth_ <= kMaxSkipDepth || fail("nested too deeply");
    return scalar(object ? "an object" : "an array");
  }
  bool close() {
    if (at_ == At::kSkip) {
      if (--skip_depth_ == 0) at_ = At::kTop;
      return true;
    }
    at_ = at_ == At::kSheets ? At::kTop : At::kDone;
    return true;
  }
  bool fail(std::string why) {
    problem = std::move(why);
    return false;
  }

  At at_ = At::kStart;
  int skip_depth_ = 0;
  std::string name_;
};

// The request body: {"root": ROOT, "files": {NAME: TEXT, ...}}.
std::string project_json(std::string_view root, const std::map<std::string, std::string>& files) {
  std::size_t size = root.size() + 32;
  for (const auto& [name, text] : files) size += name.size() + text.size() + text.size() / 16 + 8;
  std::string out;
  out.reserve(size);
  out += "{\"root\":";
  append_json_string(out, root);
  out += ",\"files\":{";
  bool first = true;
  for (const auto& [name, text] : files) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json_string(out, text);
  }
  out += "}}";
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> export_project_svgs(std::string_view root,
                                                                const std::map<std::string, std::string>& files,
                                                                const ExportOptions& options) {
  for (const auto& [name, text] : files) {
    if (!is_valid_utf8(name) || !is_valid_utf8(text)) {
      return fail(std::string(kPrefix) + "the project file " + utf8_lossy(name) + " is not valid UTF-8");
    }
  }
  if (!is_valid_utf8(root)) return fail(std::string(kPrefix) + "the root's name is not valid UTF-8");
  const std::string packed = gzip_compress(project_json(root, files));
  if (packed.empty()) return fail(std::string(kPrefix) + "cannot compress the project");

  const Post post{.path = kProjectPath,
                  .body = packed,
                  .headers = {"Content-Type: application/json", "Content-Encoding: gzip", "Expect:"},
                  .max_answer = kMaxProjectBody,
                  .too_big = "the drawings are larger than the limit of 512 MiB"};
  auto received = post_to_service(post, options);
  if (!received) return std::unexpected(std::move(received.error()));

  SheetsReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(received->body, &reader);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  std::string().swap(received->body);
  const std::string from = "the answer from " + display_url(received->url);
  if (!ok || !reader.has_sheets) {
    std::string why = !reader.problem.empty() ? reader.problem : ok ? "it has no \"sheets\"" : "not valid JSON";
    return std::unexpected(Error("quor-sheet-export returned something other than the sheets of a project",
                                 from + " is not the expected object: " + why));
  }
  // The root's drawing is named after its file, without folder and extension.
  std::string_view stem = root.substr(root.find_last_of('/') + 1);
  if (stem.ends_with(".kicad_sch")) stem.remove_suffix(std::string_view(".kicad_sch").size());
  if (!reader.sheets.contains(std::string(stem))) {
    return std::unexpected(Error("quor-sheet-export returned no drawing of the root sheet",
                                 from + " has no sheet named " + std::string(stem)));
  }
  for (const auto& [name, svg] : reader.sheets) {
    const std::size_t open = svg.find("<svg");
    if (open == std::string::npos || svg.find("</svg>", open) == std::string::npos) {
      return std::unexpected(Error("quor-sheet-export returned a drawing that is not an SVG document",
                                   from + " holds no <svg> element for sheet " + name));
    }
  }
  return std::move(reader.sheets);
}

}  // namespace quor
