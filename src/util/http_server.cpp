/*
 * A small HTTP/1.x server over blocking threads: the listener accepts sockets and runs the
 * caller's handler on a thread of its own for each, and the handler reads requests from its
 * Connection and sends answers on it. A connection keeps received bytes in buffer_, takes one
 * request at a time off its front and leaves the rest for the next. Waits for data also watch the
 * listener's stop descriptor, so a stop interrupts reading but not the sending of an answer. The
 * listener must be bound before run(); stop() makes run() return, and wait() then sees the
 * remaining threads out.
 */
#include "util/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/text.h"

namespace quor {
namespace {

using Clock = std::chrono::steady_clock;

// Changes ASCII letters only, whatever the locale, and leaves bytes from 0x80 up alone.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// True when the comma-separated `list` holds `token` (case-insensitive).
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (equals_lower(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The deadline of a transfer that began at `start`: the grace, then
// `bytes` already moved at `rate` bytes a second.
Clock::time_point paced_deadline(Clock::time_point start, std::chrono::milliseconds grace, std::size_t bytes,
                                 std::size_t rate) {
  // With a grace of 5 s and a rate of 1000 bytes a second, 10000 bytes moved put the deadline 15 s
  // after the start. A rate of 0 counts as 1 to avoid dividing by zero.
  const auto earned = std::chrono::duration<double>(static_cast<double>(bytes) /
                                                    static_cast<double>(std::max<std::size_t>(1, rate)));
  return start + grace + std::chrono::duration_cast<Clock::duration>(earned);
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline in the past gives 0, with which poll still reports what is ready now; the cap keeps
  // the value within int, and callers that loop simply ask again.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Parses the request line and headers (`head` without its blank line).
bool parse_head(std::string_view head, HttpRequest& request) {
  std::size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has a third and is refused rather than
  // guessed at.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) return false;
  if (target.empty() || target.find_first_of("\r\t") != std::string_view::npos) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  request.method = method;
  request.target = target;
  // The path ends before the query: "/view?x=1" gives "/view", the form in which body limits are
  // looked up.
  request.path = target.substr(0, target.find('?'));
  request.headers.clear();

  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 1;
    eol = head.find('\n', start);
    line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    // A line without a colon or with an empty name spoils the whole request.
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return false;  // also refuses folded lines
    std::string lowered(name);
    // Names are stored in lower case, which is why the lookups compare them exactly and expect a
    // lower-case argument.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    request.headers.emplace_back(std::move(lowered), std::string(trim(line.substr(colon + 1))));
  }
  const std::string_view connection = request.header("connection");
  // HTTP/1.1 connections persist unless the client says "close"; HTTP/1.0 ones end unless it says
  // "keep-alive".
  request.keep_alive =
      version == "HTTP/1.1" ? !has_token(connection, "close") : has_token(connection, "keep-alive");
  return true;
}

}  // namespace

// The first entry whose path matches exactly wins; a path with no entry gets the general limit.
std::size_t HttpLimits::body_limit(std::string_view path) const {
  for (const auto& [p, limit] : body_limit_by_path) {
    if (p == path) return limit;
  }
  return max_body_bytes;
}

// An absent header and one with an empty value look the same here; find_header tells them apart.
std::string_view HttpRequest::header(std::string_view lower_name) const {
  return find_header(lower_name).value_or(std::string_view());
}

// Returns the first header of that name. The view points into `headers`, so it must not be used
// after the request is filled again.
std::optional<std::string_view> HttpRequest::find_header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

bool HttpRequest::expects_continue() const { return has_token(header("expect"), "100-continue"); }

// Takes ownership of `fd`, which the destructor closes; `stop_fd` is only watched and stays the
// listener's.
Connection::Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits until the deadline for one batch of bytes and appends it to buffer_. An interrupted wait
// starts again with the time that is left, so signals do not lengthen it.
Connection::Fill Connection::fill(Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, ms_until(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fill::kClosed;
    }
    // Looked at first, so a stop wins over data that has arrived and over a timeout.
    if (fds[1].revents != 0) return Fill::kStopped;
    if (n == 0) return Fill::kTimeout;
    char buf[65536];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return Fill::kClosed;
    buffer_.append(buf, static_cast<std::size_t>(got));
    return Fill::kData;
  }
}

// Turns a fill that brought nothing into the caller's status: the same timeout or close means an
// idle connection between requests but a broken request in the middle of one.
ReadStatus Connection::without_data(Fill got, ReadStatus on_timeout, ReadStatus on_close) {
  if (got == Fill::kStopped) return ReadStatus::kStopped;
  return got == Fill::kTimeout ? on_timeout : on_close;
}

// Reads one request in steps that can each end it: the head, its parsing, the body's announced
// length, the caller's check, then the body. Refusals that need only the head come before any
// further body bytes are awaited. On kOk, buffer_ holds just the bytes that follow this request.
ReadStatus Connection::read_request(HttpRequest& request, const HttpLimits& limits, std::chrono::milliseconds idle,
                                    const HeadCheck& check) {
  // Bytes left from the previous read mean that the next request has begun, so the idle wait is
  // skipped and the head's deadline applies at once.
  if (buffer_.empty()) {
    if (const Fill got = fill(Clock::now() + idle); got != Fill::kData) {
      return without_data(got, ReadStatus::kIdle, ReadStatus::kIdle);
    }
  }
  const auto head_deadline = Clock::now() + limits.head_timeout;
  // Empty lines before a request line are skipped (some clients send one
  // after a body).
  while (!buffer_.empty() && (buffer_.front() == '\r' || buffer_.front() == '\n')) {
    buffer_.erase(0, 1);
    if (buffer_.empty()) {
      if (const Fill got = fill(head_deadline); got != Fill::kData) {
        return without_data(got, ReadStatus::kIdle, ReadStatus::kIdle);
      }
    }
  }
  std::size_t head_end = std::string::npos;
  std::size_t body_start = 0;
  for (std::size_t scanned = 0;;) {
    // A blank line ends the head; lines may end in CR LF or LF alone.
    for (std::size_t i = scanned > 0 ? scanned - 1 : 0; i < buffer_.size(); ++i) {
      if (buffer_[i] != '\n') continue;
      // For "GET / HTTP/1.1" CR LF CR LF the first LF is at 15, so head_end is 15 and the body
      // starts at 18. The head keeps its last CR, which parse_head strips.
      if (i + 1 < buffer_.size() && buffer_[i + 1] == '\n') {
        head_end = i;
        body_start = i + 2;
        break;
      }
      if (i + 2 < buffer_.size() && buffer_[i + 1] == '\r' && buffer_[i + 2] == '\n') {
        head_end = i;
        body_start = i + 3;
        break;
      }
    }
    if (head_end != std::string::npos) break;
    scanned = buffer_.size() > 2 ? buffer_.size() - 2 : 0;
    if (buffer_.size() > limits.max_head_bytes) return ReadStatus::kHeadTooLarge;
    if (const Fill got = fill(head_deadline); got != Fill::kData) {
      return without_data(got, ReadStatus::kTimeout, ReadStatus::kMalformed);
    }
  }
  // Checked again because a single read can bring an oversized head together with its blank line,
  // in which case the check inside the loop was not reached.
  if (head_end > limits.max_head_bytes) return ReadStatus::kHeadTooLarge;
  if (!parse_head(std::string_view(buffer_).substr(0, head_end), request)) return ReadStatus::kMalformed;
  buffer_.erase(0, body_start);

  bool chunked = false;
  if (const auto coding = request.find_header("transfer-encoding")) {
    // Plain "chunked" is the one coding understood; a list such as "gzip, chunked" is refused,
    // since the end of the body could not be told.
    if (!limits.chunked_bodies || !equals_lower(*coding, "chunked")) return ReadStatus::kUnsupported;
    chunked = true;
  }
  std::size_t length = 0;
  bool has_length = false;
  for (const auto& [name, value] : request.headers) {
    // With a chunked body Content-Length is not read, and `length` stays 0 for the checks below.
    if (chunked || name != "content-length") continue;
    std::size_t v = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must be digits: "+5", "5 5" and a number too large for size_t are malformed.
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return ReadStatus::kMalformed;
    // Repeating the same length is tolerated; two different ones leave the end of the body in
    // doubt.
    if (has_length && v != length) return ReadStatus::kMalformed;
    length = v;
    has_length = true;
  }
  request.body_length = length;
  // Other methods without a length are taken to have no body.
  if (!has_length && !chunked && (request.method == "POST" || request.method == "PUT")) {
    return ReadStatus::kLengthMissing;
  }
  const std::size_t limit = limits.body_limit(request.path);
  // A chunked body passes here with length 0 and is measured against the same limit as its chunks
  // arrive.
  if (length > limit) return ReadStatus::kBodyTooLarge;
  // Gives the caller a say before the body is read and before the client is told to go on sending.
  // For a chunked body the length passed is 0.
  if (check) {
    if (const ReadStatus verdict = check(request, length); verdict != ReadStatus::kOk) return verdict;
  }
  // Sent even when some of the body is here already: a client that waited
  // for it sees it, and one that did not skips an interim answer.
  if ((chunked || length > 0) && request.expects_continue()) {
    if (!write_all("HTTP/1.1 100 Continue\r\n\r\n", {}, Clock::now(), limits.head_timeout, limits.min_body_rate)) {
      return ReadStatus::kIdle;
    }
  }
  if (chunked) return read_chunked(request.body, limit, limits);

  // A client that announces a long body earns no time by it: the deadline
  // moves on only with the bytes that arrive.
  const auto body_began = Clock::now();
  // The length was held against the limit above, so a client cannot make this reserve more than
  // the limit.
  if (length > buffer_.size()) buffer_.reserve(length);
  while (buffer_.size() < length) {
    const auto deadline = paced_deadline(body_began, limits.head_timeout, buffer_.size(), limits.min_body_rate);
    if (const Fill got = fill(deadline); got != Fill::kData) {
      return without_data(got, ReadStatus::kTimeout, ReadStatus::kIdle);
    }
  }
  // When the buffer holds exactly the body, it is handed over without copying; clear() then gives
  // the moved-from string a known state.
  if (buffer_.size() == length) {
    request.body = std::move(buffer_);
    buffer_.clear();
  } else {
    // The surplus belongs to the next request and stays in the buffer.
    request.body.assign(buffer_, 0, length);
    buffer_.erase(0, length);
  }
  return ReadStatus::kOk;
}

// Chunks are "SIZE[;extensions]" CRLF, SIZE bytes, CRLF; a chunk of size 0
// ends the body, followed by trailer lines (dropped) and a blank line.
ReadStatus Connection::read_chunked(std::string& body, std::size_t limit, const HttpLimits& limits) {
  body.clear();
  const auto began = Clock::now();
  std::size_t consumed = 0;  // bytes of the body's framing and data taken from buffer_
  // Makes buffer_ hold at least `n` bytes.
  const auto need = [&](std::size_t n) {
    while (buffer_.size() < n) {
      // Counts the framing as well as the data, and what is buffered as well as what was already
      // taken, so every received byte earns time.
      const auto deadline = paced_deadline(began, limits.head_timeout, consumed + buffer_.size(), limits.min_body_rate);
      if (const Fill got = fill(deadline); got != Fill::kData) {
        return without_data(got, ReadStatus::kTimeout, ReadStatus::kIdle);
      }
    }
    return ReadStatus::kOk;
  };
  // The next line without its end, in `line`.
  constexpr std::size_t kMaxLine = 4096;
  std::string line;
  const auto next_line = [&]() {
    for (std::size_t scanned = 0;;) {
      const auto eol = buffer_.find('\n', scanned);
      if (eol != std::string::npos) {
        line.assign(buffer_, 0, eol);
        if (line.ends_with('\r')) line.pop_back();
        buffer_.erase(0, eol + 1);
        consumed += eol + 1;
        return ReadStatus::kOk;
      }
      // Bounds how much is collected while waiting for the end of a line.
      if (buffer_.size() > kMaxLine) return ReadStatus::kBadBody;
      scanned = buffer_.size();
      // Asks for at least one more byte; the part already searched is not searched again.
      if (const ReadStatus got = need(buffer_.size() + 1); got != ReadStatus::kOk) return got;
    }
  };
  for (;;) {
    if (const ReadStatus got = next_line(); got != ReadStatus::kOk) return got;
    const std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
    std::size_t size = 0;
    // Sizes are hexadecimal: "1A;name=x" is cut at the semicolon and gives 26.
    const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc{} || end != size_text.data() + size_text.size()) {
      return ReadStatus::kBadBody;
    }
    if (size == 0) break;
    // Written as a subtraction because body.size() + size could overflow; body never exceeds the
    // limit, so this cannot wrap.
    if (size > limit - body.size()) return ReadStatus::kBodyTooLarge;
    if (const ReadStatus got = need(size); got != ReadStatus::kOk) return got;
    body.append(buffer_, 0, size);
    buffer_.erase(0, size);
    consumed += size;
    if (const ReadStatus got = next_line(); got != ReadStatus::kOk) return got;
    // The data must be followed directly by its line end, else the announced size was wrong and
    // the framing is lost.
    if (!line.empty()) return ReadStatus::kBadBody;
  }
  do {
    if (const ReadStatus got = next_line(); got != ReadStatus::kOk) return got;
  } while (!line.empty());
  return ReadStatus::kOk;
}

// Drops `length` bytes of a body nobody reads, so that the connection can carry on with the next
// request. Buffered bytes go first, and any beyond the body are kept. Returns false when the
// client stops, is too slow, or the server is stopping.
bool Connection::discard(std::size_t length, const HttpLimits& limits) {
  const auto began = Clock::now();
  for (std::size_t dropped = 0;;) {
    const std::size_t take = std::min(buffer_.size(), length - dropped);
    buffer_.erase(0, take);
    dropped += take;
    if (dropped == length) return true;
    if (fill(paced_deadline(began, limits.head_timeout, dropped, limits.min_body_rate)) != Fill::kData) return false;
  }
}

// Sends both parts in full or returns false. It tries to send first and polls only when the socket
// is full, with a deadline that moves on as bytes are taken.
bool Connection::write_all(std::string_view first, std::string_view second, Clock::time_point start,
                           std::chrono::milliseconds grace, std::size_t rate) {
  std::size_t done = 0;
  while (!first.empty() || !second.empty()) {
    // Both parts in one call: an answer's head leaves with its body.
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = first.empty() ? parts + 1 : parts;
    message.msg_iovlen = first.empty() || second.empty() ? 1 : 2;
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE, which
    // would end the process by default.
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      auto sent = static_cast<std::size_t>(n);
      done += sent;
      // A partial send may end inside either part: with parts of 100 and 1000 bytes and 300 sent,
      // the first is used up and the second loses 200.
      const std::size_t from_first = std::min(sent, first.size());
      first.remove_prefix(from_first);
      second.remove_prefix(sent - from_first);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The stop signal does not cut an answer short: only the deadline does.
    pollfd fds[1] = {{fd_, POLLOUT, 0}};
    const int ready = ::poll(fds, 1, ms_until(paced_deadline(start, grace, done, rate)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  }
  return true;
}

bool Connection::send(const HttpAnswer& answer, std::chrono::milliseconds timeout, std::size_t min_rate) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason_phrase(answer.status)) +
                     "\r\n";
  const auto add = [&head](std::string_view name, std::string_view value) {
    // Fields left empty in the answer produce no header line; an empty body still gets one, since
    // its length is the text "0".
    if (value.empty()) return;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  add("Content-Type", answer.content_type);
  add("Content-Length", std::to_string(answer.body.size()));
  add("Content-Encoding", answer.content_encoding);
  add("ETag", answer.etag);
  add("Cache-Control", answer.cache_control);
  add("Vary", answer.vary);
  add("Allow", answer.allow);
  add("Retry-After", answer.retry_after);
  if (!answer.close) add("Keep-Alive", answer.keep_alive);
  head += answer.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  // An answer to be sent without its body still announced the body's full length above.
  const std::string_view body = answer.head_only ? std::string_view() : answer.body;
  return write_all(head, body, Clock::now(), timeout, min_rate);
}

// True when the client has gone, false when `event_fd` became readable or the wait failed. If both
// happened, the event wins. The descriptor is not read, so it stays readable for the caller. There
// is no time limit.
bool Connection::wait_hangup_or(int event_fd) const {
  for (;;) {
    // POLLRDHUP: the client closed (or shut down) its side; POLLHUP/POLLERR
    // are reported without asking. Bytes the client sends meanwhile do not
    // wake this wait.
    pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {event_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// The state shared by the listener and its threads. Every thread holds a shared_ptr to it, so the
// descriptors and the mutex outlive the listener if threads are still running, and the last holder
// closes them.
struct HttpListener::Core {
  Core() : stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Core() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Starts `work` on a counted thread.
  static bool start(const std::shared_ptr<Core>& core, std::function<void()> work) {
    {
      std::lock_guard lock(core->mu);
      // Counted before the thread exists, so that a wait() starting in between cannot see 0 and
      // return too early.
      ++core->threads;
    }
    try {
      std::thread([core, work = std::move(work)] {
        work();
        std::lock_guard lock(core->mu);
        --core->threads;
        core->ended.notify_all();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      // The thread was not created, so its count is taken back and waiters are woken to look
      // again.
      std::lock_guard lock(core->mu);
      --core->threads;
      core->ended.notify_all();
      return false;
    }
  }

  int listen_fd = -1;
  const int stop_fd;  // an eventfd: once signalled, it stays readable for every poller
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable ended;  // `threads` went down
  int connections = 0;            // guarded by mu
  int threads = 0;                // guarded by mu: connections and other work
};

HttpListener::HttpListener() : core_(std::make_shared<Core>()) {}

HttpListener::~HttpListener() = default;

// Resolves the address, listens on the first result and returns the actual port: for port 0 the
// system picks a free one, which getsockname reports. Binding again replaces the earlier socket
// once the new one is listening.
Result<std::uint16_t> HttpListener::bind(const std::string& address, std::uint16_t port) {
  if (core_->stop_fd < 0) return fail(std::strerror(errno));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(address.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return fail(::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return fail(std::strerror(errno));
  // SO_REUSEADDR only: a port another server holds is a bind error, never shared.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    // Saved because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const auto bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (core_->listen_fd >= 0) ::close(core_->listen_fd);
  core_->listen_fd = fd;
  return static_cast<std::uint16_t>(bound_port);
}

// Accepts connections on the calling thread until stop() or a failed poll, then closes the
// listening socket; it does not wait for the connection threads. Without a bound socket it returns
// at once.
void HttpListener::run(const std::function<void(Connection&)>& serve, int max_connections) {
  Core& c = *core_;
  // One shared copy of the handler, because connection threads may still use it after run() has
  // returned and the caller's object is gone.
  const auto handler = std::make_shared<const std::function<void(Connection&)>>(serve);
  while (!c.stopped && c.listen_fd >= 0) {
    pollfd fds[2] = {{c.listen_fd, POLLIN, 0}, {c.stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const int fd = ::accept4(c.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or a connection reset before it was taken:
      // wait a moment rather than spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 50);
      }
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool admitted = false;
    {
      std::lock_guard lock(c.mu);
      // Beyond the maximum a connection is closed without an answer, so a crowd of clients cannot
      // add threads without end.
      if (c.connections < max_connections) {
        ++c.connections;
        admitted = true;
      }
    }
    if (!admitted) {
      ::close(fd);
      continue;
    }
    // The raw pointer is enough here: the thread that runs this work holds a shared_ptr to the
    // same Core until after it returns. The inner scope closes the socket before the connection is
    // uncounted, so the limit covers open sockets too.
    const bool started = Core::start(core_, [core = core_.get(), handler, fd] {
      {
        Connection connection(fd, core->stop_fd);
        (*handler)(connection);
      }
      std::lock_guard lock(core->mu);
      --core->connections;
    });
    // No Connection was made to own the descriptor, so it is closed here and its place given back.
    if (!started) {
      ::close(fd);
      std::lock_guard lock(c.mu);
      --c.connections;
    }
  }
  if (c.listen_fd >= 0) {
    ::close(c.listen_fd);
    c.listen_fd = -1;
  }
}

// The flag is set before the event is written, so a thread woken by the event already finds
// stopping() true. Returns without waiting for anybody.
void HttpListener::stop() {
  core_->stopped = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(core_->stop_fd, &one, sizeof one);
}

bool HttpListener::stopping() const { return core_->stopped; }

// For callers that want to poll it alongside their own descriptors. It must not be read or closed:
// one read would reset the event and hide the stop from the other pollers.
int HttpListener::stop_fd() const { return core_->stop_fd; }

// Runs `work` on a thread that wait() counts along with the connections. False means that no
// thread could be created and `work` did not run.
bool HttpListener::start_thread(std::function<void()> work) { return Core::start(core_, std::move(work)); }

// Returns when no counted thread is left, at once if there is none. Called from a counted thread
// it would wait for itself.
void HttpListener::wait() {
  std::unique_lock lock(core_->mu);
  core_->ended.wait(lock, [&] { return core_->threads == 0; });
}

// As wait(), but gives up after `limit`: false means that some threads are still running, and they
// go on doing so.
bool HttpListener::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(core_->mu);
  return core_->ended.wait_for(lock, limit, [&] { return core_->threads == 0; });
}

}  // namespace quor
