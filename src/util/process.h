// Runs a child program with standard input from /dev/null and its standard
// output and error captured, bounded by an optional time limit after which
// the child is killed. The child runs in a process group of its own; a run
// that is stopped (time limit, output limit, cancel) kills that whole group
// and reaps the child, and whatever the child left running in its group when
// it ended is killed too, so no run leaves a process behind. Built on
// posix_spawnp with close-on-exec pipes and every other descriptor closed in
// the child, so it is safe to call from several threads at once (e.g. from
// server handlers).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quor {

struct RunOptions {
  // Kill the child (SIGKILL) once this much time has passed; zero = no limit.
  std::chrono::milliseconds timeout{0};
  // Working directory of the child; empty = inherit.
  std::string cwd;
  // Environment changes for the child: (name, value) sets, (name, nullopt)
  // removes. The rest of the environment is inherited unless `clear_env`.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Start the child from an empty environment: it gets only the variables
  // that `env` sets.
  bool clear_env = false;
  // Stop reading (and kill the child) when either stream exceeds this many
  // bytes; zero = unlimited.
  std::size_t max_output = 0;
  // Read every byte the child writes but keep only the last `keep_tail`
  // bytes of each stream (output_truncated tells that some were dropped);
  // the child is never stopped for its output. Zero = keep everything (or
  // up to max_output). Used instead of max_output, not with it.
  std::size_t keep_tail = 0;
  // Capture standard error; false sends it to /dev/null.
  bool capture_err = true;
  // When set, the run is stopped (the child killed) soon after this becomes
  // true (it is looked at every 50 ms).
  const std::atomic<bool>* cancel = nullptr;
};

struct RunResult {
  int exit_code = -1;   // exit status when the child exited normally, else -1
  int term_signal = 0;  // signal that ended the child, else 0
  bool timed_out = false;
  bool output_truncated = false;  // max_output reached, or keep_tail dropped bytes
  bool cancelled = false;
  std::string out;
  std::string err;
};

// Errors: the program cannot be started (e.g. "No such file or directory").
Result<RunResult> run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace quor
