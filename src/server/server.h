// The live server: a small HTTP application that serves the viewer page,
// holds the current view (the last sheet loaded), takes new sheets, answers
// enrichment requests from its cache and stops on request. It answers only
// requests that name it by an address, localhost or an allowed host name,
// and refuses changes and data to pages of other sites.
//
// A LiveServer owns all of its state: the current view, the enrichment cache
// with its pending keys and worker threads, and the HTTP listener with its
// connection threads. Several may run in one process.
//
// Locking (no lock is held while another is taken, none during a render, a
// lookup or a network exchange):
// - `view_mutex` guards the current view, a pointer to an immutable record;
//   it is held only to read or swap that pointer, so reads never wait for a
//   load.
// - `load_mutex` with a ticket counter takes loads one at a time in arrival
//   order; a load renders without any lock and then swaps its view in.
// - the enrichment cache has its own mutex (server/cache.h).
// Route handlers run concurrently on the connection threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kicad_sch/export_client.h"
#include "sch_parse/hierarchy.h"
#include "server/cache.h"
#include "util/error.h"

namespace quor {

// Bounds of the HTTP connections: at most `max_connections` served at once
// (more are closed at once); a client gets `header` time from the first
// byte of a request to send its request line and headers, and a body must
// keep arriving at `min_rate` bytes per second after a first `header` of
// grace; an answer likewise gets `header` time plus its size at `min_rate`.
// A connection past its deadline is closed without an answer, so slow
// clients cannot hold the server.
struct ConnectionLimits {
  std::size_t max_connections = 64;
  std::chrono::milliseconds header{std::chrono::seconds(10)};
  std::size_t min_rate = 64 * 1024;  // bytes per second
};

struct ServerOptions {
  std::uint16_t port = 8785;
  // Address to listen on. The serving line names 127.0.0.1 for 0.0.0.0 (and
  // [::1] for ::), else this address.
  std::string bind = "0.0.0.0";
  // Host names accepted in the Host header besides IP literals, localhost
  // and names ending in .localhost.
  std::vector<std::string> allow_hosts;
  // The export service of every load; `sheet_name` and `deadline` are set
  // per load.
  ExportOptions exporting;
  // Name of the container host that gets the port-forward messages; empty =
  // the name built into the program (container_host in server/registration.h).
  std::string container_host;
  EnrichmentOptions enrichment;
  ConnectionLimits connections;
  // Told the bound port (useful with port 0) right after the serving line.
  std::function<void(std::uint16_t)> on_listening;
};

class LiveServer {
 public:
  explicit LiveServer(ServerOptions options = {});
  // Stops lookups still running and joins their threads.
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Renders `text` and makes it the current view, then starts the prefetch
  // of its parts. Loads are taken one at a time in the order they arrive.
  // Errors are those of the render; the current view stays as it was then.
  Result<void> load_sheet(std::string_view name, std::string_view text);

  // The same for a whole hierarchical design: every sheet instance exported
  // in one request with `companions` (project file, drawing sheet) and
  // composed; /state then answers the design (design_json in
  // page/sheet_json.h).
  Result<void> load_design(std::string_view name, Hierarchy hierarchy,
                           const std::map<std::string, std::string>& companions);

  // Binds `bind`:`port`, prints the serving line, registers with the
  // container host and serves until POST /shutdown has been answered, stop()
  // was called or the listener fails; then unregisters (after the
  // registration has been sent), closes and returns, without waiting for a
  // load still rendering. Error: "bind {port}: {reason}" when the port
  // cannot be bound (nothing is registered); of kind kTerminal when the
  // serving line cannot be written. Call once.
  Result<void> run();

  // Ends run() as POST /shutdown does; called before run(), run() stops as
  // soon as it has registered. Safe from any thread (not from a signal
  // handler).
  void stop();

  // The /state answer for the current view: "{}" before any load.
  std::string state_json() const;

  // The enrichment cache, for tests and benchmarks.
  EnrichmentCache& enrichment();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The (mpn, lcsc) inputs of an /enrich query string: pieces split at "&",
// each at its first "="; values decoded ("+" is a space, "%XX" a byte, any
// other "%" kept) and read as UTF-8 with U+FFFD for invalid sequences; a
// later piece wins.
std::pair<std::string, std::string> enrich_inputs(std::string_view query);

}  // namespace quor
