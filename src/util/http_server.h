// The HTTP/1.1 server layer of both local servers (the live server of
// `serve` and quor-sheet-export): a listener that accepts connections and
// serves each on a thread of its own, up to a bound, and a Connection that
// reads one request at a time and writes answers, every step bounded by a
// deadline so that a client sending or reading slowly holds only its own
// connection, and only for a bounded time: after the grace of
// `head_timeout`, a body (and an answer) must keep moving at
// `min_body_rate` bytes a second, counted on the bytes that actually went
// through, whatever length was announced. The listener's stop descriptor
// cuts every wait for a request short.
//
// A Connection belongs to one thread at a time. An HttpListener is driven
// from one thread (bind, then run); stop() and start_thread() may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quor {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
  std::string body;
  std::size_t body_length = 0;  // as announced by Content-Length (0 for a chunked body)
  bool keep_alive = false;

  // The first value of the header `lower_name`, or empty.
  std::string_view header(std::string_view lower_name) const;
  // The same, or nothing when the header is absent.
  std::optional<std::string_view> find_header(std::string_view lower_name) const;
  // Whether the client waits for "100 Continue" before it sends the body.
  bool expects_continue() const;
};

struct HttpLimits {
  std::size_t max_head_bytes = 64 * 1024;
  // The body limit of every path not listed in body_limit_by_path.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Paths (compared whole, without the query) with a body limit of their own.
  std::vector<std::pair<std::string, std::size_t>> body_limit_by_path;
  // Time for the request line and headers, counted from the first byte.
  std::chrono::milliseconds head_timeout{10000};
  // The body's deadline: head_timeout after its start plus the bytes
  // received so far at this many bytes a second, moved on as bytes arrive.
  std::size_t min_body_rate = 64 * 1024;
  // Whether bodies sent with "Transfer-Encoding: chunked" are taken (the
  // body limit counts their data as it arrives); else they are kUnsupported.
  bool chunked_bodies = false;

  // The body limit of a request for `path`.
  std::size_t body_limit(std::string_view path) const;
};

enum class ReadStatus {
  kOk,
  kIdle,           // nothing arrived within the idle time, or the peer closed between requests
  kStopped,        // the stop descriptor fired
  kTimeout,        // the request did not arrive completely within its deadline
  kMalformed,      // not an HTTP/1.x request
  kBadBody,        // a damaged chunked body
  kHeadTooLarge,   // request line and headers over max_head_bytes
  kBodyTooLarge,   // the body is over the path's body limit (announced: it is not read)
  kLengthMissing,  // a POST or PUT without Content-Length (and no chunked body taken)
  kUnsupported,    // a Transfer-Encoding that is not taken
  kForbidden,      // refused by the head check: 403 (the body is not read)
  kBusy,           // refused by the head check: 503 (the body is not read)
};

// Looks at a request whose head was read and whose body of `body_length`
// bytes was not: kOk reads the body; kForbidden or kBusy refuse it unread.
using HeadCheck = std::function<ReadStatus(const HttpRequest& request, std::size_t body_length)>;

struct HttpAnswer {
  int status = 500;
  std::string_view content_type;      // empty = no Content-Type header
  std::string_view body;
  std::string_view content_encoding;  // empty = none
  std::string_view etag;              // the ETag header, or empty
  std::string_view cache_control;     // the Cache-Control header, or empty
  std::string_view vary;              // the Vary header, or empty
  std::string_view allow;             // the Allow header of a 405
  std::string_view retry_after;       // the Retry-After header (seconds), or empty
  std::string_view keep_alive;        // the Keep-Alive header of a connection kept open, or empty
  bool close = false;                 // end the connection after this answer
  bool head_only = false;             // the answer to a HEAD request: its head, without the body
};

class Connection {
 public:
  // Takes ownership of the accepted socket `fd`; `stop_fd` is only polled.
  Connection(int fd, int stop_fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the next request. Waits at most `idle` for its first byte; from
  // there the limits' deadlines apply. `check` (when given) decides on the
  // body once the head is read. Answers "100 Continue" when the client asks
  // for it and the body is acceptable.
  ReadStatus read_request(HttpRequest& request, const HttpLimits& limits, std::chrono::milliseconds idle,
                          const HeadCheck& check = {});

  // Reads and drops up to `length` bytes of a body that was refused, at the
  // limits' pace, so that a client still sending it reads the answer; false
  // when the client is gone, too slow or the stop descriptor fired.
  bool discard(std::size_t length, const HttpLimits& limits);

  // Writes one answer: the client has `timeout`, then must keep taking it
  // at `min_rate` bytes a second (counted on the bytes it took); false when
  // the client is gone or too slow.
  bool send(const HttpAnswer& answer, std::chrono::milliseconds timeout, std::size_t min_rate);

  // Blocks until the client hangs up (true) or `event_fd` becomes readable
  // (false). The client's unread bytes are left alone.
  bool wait_hangup_or(int event_fd) const;

  int fd() const { return fd_; }

 private:
  enum class Fill { kData, kClosed, kTimeout, kStopped };
  Fill fill(std::chrono::steady_clock::time_point deadline);
  // What a read reports when fill() brought no data: a stop is kStopped; a
  // timeout and a hang-up mean what the caller says they mean at that point.
  static ReadStatus without_data(Fill got, ReadStatus on_timeout, ReadStatus on_close);
  // Reads a chunked body into `body` (see HttpLimits::chunked_bodies).
  ReadStatus read_chunked(std::string& body, std::size_t limit, const HttpLimits& limits);
  // Writes `first`, then `second`, while the client keeps pace: the
  // deadline is `start` + `grace` + the bytes written at `rate` bytes a
  // second.
  bool write_all(std::string_view first, std::string_view second, std::chrono::steady_clock::time_point start,
                 std::chrono::milliseconds grace, std::size_t rate);

  int fd_;
  int stop_fd_;
  std::string buffer_;  // bytes received and not yet consumed
};

// The reason phrase of a status code ("Not Found").
std::string_view reason_phrase(int status);

// Accepts connections on one listening socket and serves each on a thread
// of its own, at most `max_connections` at once (a connection beyond that
// is closed at once). Threads are detached and counted: wait() and
// wait_for() see them end. What they use stays alive until the last one
// ends, even after the listener object is gone.
class HttpListener {
 public:
  HttpListener();
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds `address` (a numeric IPv4 or IPv6 address) at `port` (0: a free
  // port) and listens; the bound port. Another socket bound to the port is
  // an error, even one that allows sharing. Error: the system's reason
  // ("Address already in use").
  Result<std::uint16_t> bind(const std::string& address, std::uint16_t port);

  // Accepts until stop() (or a failure of the listening socket), handing
  // each connection to `serve` on a new thread; closes the listening socket
  // before it returns. Connections still being served go on: see wait().
  void run(const std::function<void(Connection&)>& serve, int max_connections);

  // Ends run() and cuts every connection's wait for a request short (such
  // a wait ends with ReadStatus::kStopped). Answers being written are not
  // cut. Safe from any thread, also from a connection's thread.
  void stop();
  bool stopping() const;
  // The descriptor that becomes readable on stop().
  int stop_fd() const;

  // Runs `work` on a new detached thread counted with the connections;
  // false when no thread could be started.
  bool start_thread(std::function<void()> work);
  // Waits until every counted thread has ended.
  void wait();
  // The same for at most `limit`; false when some still run.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quor
