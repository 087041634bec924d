// Port-forward registration with the container host: one fire-and-forget
// HTTP/1.1 request per message to TCP port 47084 of the host, never reading
// an answer and never reporting a failure. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

inline constexpr std::uint16_t kPortForwardPort = 47084;

// The container host's name for `setting` (the value of QUOR_CONTAINER_HOST,
// empty when unset): the setting when non-empty, else the name built into
// the program.
std::string container_host(std::string_view setting);

// The register and unregister bodies for a server listening on `port`.
std::string register_body(std::uint16_t port);
std::string unregister_body(std::uint16_t port);

// The whole request text (header lines and body) sent to `host`.
std::string port_forward_request(std::string_view host, std::string_view body);

// Sends one message with `body` to `host` port `port` (kPortForwardPort for
// the container host): first resolved address only, 800 ms to connect,
// 800 ms send time-out, closed without reading. Silent on every failure.
void send_port_forward(const std::string& host, std::uint16_t port, std::string_view body);

}  // namespace quor
