#include "kicad_sch/export_transport.h"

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

#include "util/text.h"

// PEM bundle of the trusted root authorities, built into the program.
extern const char kCaBundle[];
extern const std::size_t kCaBundle_size;

namespace quor {
namespace {

constexpr std::string_view kPrefix = kExportPrefix;
constexpr const char* kUserAgent = "quor-schematic-viewer/0.1.0";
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

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  CurlString owned(raw);
  return std::string(raw);
}

}  // namespace

std::string trim_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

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

bool plain_exchange(const ExportOptions& options) {
  if (options.compress_on_loopback) return false;
  const std::string base = options.base ? *options.base : std::string(QUOR_DEFAULT_SERVICE_BASE);
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  const auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host) return false;
  if (equals_lower(*host, "localhost") || *host == "[::1]") return true;
  // libcurl writes IPv4 addresses in dotted decimal ("127.1" becomes
  // "127.0.0.1").
  return host->starts_with("127.") && host->find_first_not_of("0123456789.") == std::string::npos;
}

namespace {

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

// Header lines from libcurl end in CRLF.
std::string_view trim(std::string_view s) { return quor::trim(s, " \t\r\n"); }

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
  std::size_t max_body = 0;  // after content decoding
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

Result<ServiceAnswer> post_to_service(const ServicePost& post, const ExportOptions& options) {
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

  std::vector<std::string> lines = post.headers;
  // An answer is taken as it is from this machine; one that comes
  // compressed anyway is still decoded.
  if (plain_exchange(options)) lines.emplace_back("Accept-Encoding: identity");
  SlistPtr headers;
  for (const std::string& line : lines) {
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
  return ServiceAnswer{std::move(hop.body), std::move(url)};
}

}  // namespace quor
