/*
 * Builds the JSON messages that announce or withdraw a port and sends them over a plain TCP
 * socket. A caller passes one of the two bodies to send_port_forward(), which connects, wraps the
 * body in an HTTP request and writes it out. Each call uses its own socket, and a failed step
 * simply ends the call.
 */
#include "server/registration.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace quor {
namespace {

constexpr int kTimeoutMs = 800;

// Closes a descriptor when it goes out of scope.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects `fd` to `addr` within kTimeoutMs; the socket is non-blocking.
bool connect_within(int fd, const addrinfo& addr) {
  if (::connect(fd, addr.ai_addr, addr.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, kTimeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // A refused connection also makes the socket ready, so the outcome has to be read from SO_ERROR.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

std::string container_host(std::string_view setting) {
  if (!setting.empty()) return std::string(setting);
  return QUOR_CONTAINER_HOST;
}

std::string register_body(std::uint16_t port) {
  return "{\"port\":" + std::to_string(port) +
         ",\"action\":\"register\",\"name\":\"quor-schematic-viewer\",\"reason\":\"Interactive schematic "
         "view\",\"expose\":\"internal\"}";
}

std::string unregister_body(std::uint16_t port) {
  return "{\"port\":" + std::to_string(port) + ",\"action\":\"unregister\"}";
}

std::string port_forward_request(std::string_view host, std::string_view body) {
  std::string out = "POST /port-forward HTTP/1.1\r\nHost: ";
  out.append(host);
  out.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  // The length counts bytes, not characters, as HTTP requires.
  out.append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

void send_port_forward(const std::string& host, std::uint16_t port, std::string_view body) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return;
  // This copies only the struct; its ai_addr still points into the list, so the list is freed
  // after the connect.
  const addrinfo first = *found;
  Socket sock{::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol)};
  const bool connected = sock.fd >= 0 && connect_within(sock.fd, first);
  ::freeaddrinfo(found);
  if (!connected) return;

  // Back to blocking writes, bounded by the send time-out.
  const int flags = ::fcntl(sock.fd, F_GETFL);
  // On a non-blocking socket a full send buffer would fail at once instead of waiting for
  // SO_SNDTIMEO.
  if (flags >= 0) ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK);
  // 800 ms becomes 0 s and 800000 microseconds.
  timeval tv{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::string request = port_forward_request(host, body);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send() may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the host into an error instead of a SIGPIPE, which by default would end the
    // process.
    const ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send that times out also ends here, leaving the request incomplete.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace quor
