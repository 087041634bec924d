// The live server: a small HTTP application that serves the viewer page,
// holds the current view (the last sheet loaded), takes new sheets, answers
// enrichment requests from the cache and stops on request. Route handlers
// run one at a time; the current view is process-wide behind its own mutex,
// so load_sheet may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace quor {

// The sheet the server shows: its name, composed SVG and compact meta
// document.
struct SheetView {
  std::string name;
  std::string svg;
  std::string meta;
};

// Renders `text` and makes it the current view, then starts the background
// prefetch of its parts. Errors are those of the render; the current view
// stays as it was then.
Result<void> load_sheet(std::string_view name, std::string_view text);

// Binds 0.0.0.0:`port`, prints the serving line, registers with the
// container host and serves until POST /shutdown has been answered (or the
// listener fails); then unregisters, closes and returns. Error: "bind
// {port}: {reason}" when the port cannot be bound (nothing is registered).
Result<void> run_server(std::uint16_t port);

// The same; `on_listening` is told the bound port (useful with port 0) right
// after the serving line.
Result<void> run_server(std::uint16_t port, const std::function<void(std::uint16_t)>& on_listening);

// The /state answer for the current view: "{}" before any load.
std::string state_json();

// The (mpn, lcsc) inputs of an /enrich query string: pieces split at "&",
// each at its first "="; values decoded ("+" is a space, "%XX" a byte, any
// other "%" kept) and read as UTF-8 with U+FFFD for invalid sequences; a
// later piece wins.
std::pair<std::string, std::string> enrich_inputs(std::string_view query);

}  // namespace quor
