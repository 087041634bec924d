// Settings of quor-sheet-export, filled by its command line and read by
// every part of the service. Plain data.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "export_service/kicads.h"

namespace quor {

struct ServiceOptions {
  std::string bind_address = "127.0.0.1";
  int port = 8786;  // 0 = any free port
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Body limit of the project route, as sent and after gzip decompression.
  std::size_t max_project_bytes = 64 * 1024 * 1024;
  int max_concurrent = 2;  // exports running at once
  int queue = 8;           // exports waiting for a slot; beyond that: 503
  std::chrono::seconds export_timeout{120};
  // The KiCads exports run with; each request is answered by the one that
  // fits its design (see kicads.h). By default kicad-cli found on PATH.
  std::vector<KicadInstallation> kicads{KicadInstallation{}};
  // Time for a request's line and headers; after that much grace a body
  // must keep arriving (and an answer be taken) at 64 KiB/s.
  std::chrono::milliseconds request_timeout{10000};
  int max_connections = 256;  // connections served at once; more are closed at once
  // Cache bound in bytes (0 = no cache) and the folder it keeps its own
  // folder in (empty = memory only).
  std::size_t cache_bytes = 512 * 1024 * 1024;
  std::string cache_folder;
  // Bytes of request bodies held at once, as sent and after decompression,
  // over every connection; a request that would pass it gets 503.
  std::size_t body_budget_bytes = 512 * 1024 * 1024;
  // Host names answered besides IP literals, "localhost" and "*.localhost".
  std::vector<std::string> allowed_hosts;
  // Run kicad-cli even where it cannot be confined.
  bool allow_unconfined = false;
  // The confining launcher; empty = "quor-confine" beside the running
  // executable (see confine.h).
  std::string confine_launcher;
  // Further folders a confined kicad-cli may read and write besides its
  // private one (for instance where a wrapper script keeps its log).
  std::vector<std::string> confine_writable;
};

}  // namespace quor
