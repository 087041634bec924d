// Connection threads of the live server's HTTP listener, with a deadline per
// request: a client gets `header` time from the start of a request (or from
// the end of the previous answer on a kept-alive connection) to send its
// request line and headers, and a body must keep arriving at `min_rate` bytes
// per second after a first `header` of grace; an answer likewise gets
// `header` time plus its size at `min_rate`. A connection past its deadline
// is shut down, freeing its thread, so slow clients cannot hold every thread.
// Threads are started as connections need them, up to a fixed number.
//
// The HTTP library hands this queue one job per accepted connection without
// naming its socket; the queue finds the new socket (the one connected to
// the server's port not seen before) when the job is queued, right after the
// accept, and keeps its own descriptor of it so a late shutdown can never
// reach a reused descriptor number.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quor {

struct ConnectionLimits {
  std::size_t max_threads = 64;
  std::chrono::milliseconds header{std::chrono::seconds(10)};
  std::size_t min_rate = 64 * 1024;  // bytes per second
};

class ConnectionQueue : public httplib::TaskQueue {
 public:
  struct Connection;  // one accepted connection and its deadline

  ConnectionQueue(std::uint16_t port, ConnectionLimits limits);
  ~ConnectionQueue() override;

  void enqueue(std::function<void()> fn) override;
  // Runs the queued jobs to their end, then joins every thread.
  void shutdown() override;

  // Deadlines of the connection served by the calling thread (nothing
  // happens on other threads). Called by the route handlers:
  // the request's headers are in; the body starts now.
  static void body_started();
  // `received` bytes of the body are in.
  static void body_progress(std::size_t received);
  // The request is in; handling it takes as long as it takes.
  static void handling();
  // An answer of `size` bytes is being written.
  static void answering(std::size_t size);
  // The answer was written; the next request on this connection starts now.
  static void answered();

 private:
  void run_worker();
  void watch();
  std::shared_ptr<Connection> find_new_connection();

  const std::uint16_t port_;
  const ConnectionLimits limits_;

  std::mutex mutex_;
  std::condition_variable ready_;          // jobs_ or stopping_ changed
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::size_t idle_ = 0;                    // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;        // guarded by mutex_
  std::map<ino_t, std::shared_ptr<Connection>> connections_;  // guarded by mutex_; by socket inode

  std::condition_variable watch_wake_;  // stopping_ changed
  std::thread watcher_;
};

}  // namespace quor
