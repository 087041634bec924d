/*
 * Runs each accepted connection as one job on threads started on demand, and shuts down
 * connections that overrun their deadline. enqueue() pairs a job with its socket's record; the
 * worker running the job publishes that record in a thread-local, through which the static calls
 * move the deadline. Those calls take no lock, as the deadline is atomic. Jobs run with mutex_
 * released, because a job locks it again at its end to drop its record.
 */
#include "server/connections.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quor {

using Clock = std::chrono::steady_clock;

// Shared by connections_ and the job's closure, so the descriptor stays open until both have let
// go.
struct ConnectionQueue::Connection {
  int fd = -1;  // our own descriptor of the socket
  ino_t inode = 0;
  // Deadline in steady-clock nanoseconds; 0 = none.
  std::atomic<std::int64_t> deadline{0};
  bool cut = false;  // shut down by the watcher; guarded by the queue's mutex_
  // Start of the current request body and the limits, for body_progress.
  Clock::time_point body_start{};
  ConnectionLimits limits;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  void expire_in(Clock::duration d) {
    deadline = std::chrono::duration_cast<std::chrono::nanoseconds>((Clock::now() + d).time_since_epoch())
                   .count();
  }
};

namespace {

thread_local ConnectionQueue::Connection* t_connection = nullptr;  // set while a job runs

std::uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// Time to move `bytes` at `rate` bytes per second.
Clock::duration at_rate(std::size_t bytes, std::size_t rate) {
  // A rate of 0 adds no time instead of dividing by zero; 131072 bytes at 65536 per second give
  // 2000 ms.
  return std::chrono::milliseconds(rate ? bytes * 1000 / rate : 0);
}

}  // namespace

ConnectionQueue::ConnectionQueue(std::uint16_t port, ConnectionLimits limits) : port_(port), limits_(limits) {
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    // No deadlines then; connections are still served.
  }
}

ConnectionQueue::~ConnectionQueue() { shutdown(); }

// Expects mutex_ to be held, as it reads connections_. On a null result the job runs without a
// deadline.
std::shared_ptr<ConnectionQueue::Connection> ConnectionQueue::find_new_connection() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return nullptr;
  std::shared_ptr<Connection> found;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // The entries "." and ".." turn into 0 and are skipped along with the standard streams.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    struct stat st {};
    // A duplicate shares its socket's inode, so neither descriptor of a known connection is picked
    // again.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || connections_.contains(st.st_ino)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || port_of(local) != port_) continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // the listener
    int listening = 0;
    len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) break;
    found = std::make_shared<Connection>();
    found->fd = own;
    found->inode = st.st_ino;
    found->limits = limits_;
    break;
  }
  ::closedir(dir);
  return found;
}

void ConnectionQueue::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Connection> conn = find_new_connection();
  if (conn) {
    conn->expire_in(limits_.header);
    connections_.emplace(conn->inode, conn);
  }
  jobs_.push_back([this, conn, fn = std::move(fn)] {
    t_connection = conn.get();
    fn();
    t_connection = nullptr;
    if (conn) {
      std::lock_guard lock(mutex_);
      connections_.erase(conn->inode);
    }
  });
  // A new thread needs no notify: its wait tests the queue before sleeping.
  if (idle_ == 0 && threads_.size() < limits_.max_threads) {
    try {
      threads_.emplace_back([this] { run_worker(); });
      return;
    } catch (const std::system_error&) {
      // A busy thread takes the job when it is free.
    }
  }
  ready_.notify_one();
}

void ConnectionQueue::run_worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    // Stopping alone does not end a worker: it leaves once the queue is empty, so jobs already
    // queued still run.
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void ConnectionQueue::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty() && !watcher_.joinable()) return;
    stopping_ = true;
    // Taken out so that the joins happen without the lock, which the workers need in order to
    // finish.
    threads.swap(threads_);
  }
  ready_.notify_all();
  watch_wake_.notify_all();
  for (auto& t : threads) t.join();
  if (watcher_.joinable()) watcher_.join();
}

void ConnectionQueue::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Deadlines move without a wake-up, so they are polled; a cut can come about 50 ms late.
    watch_wake_.wait_for(lock, std::chrono::milliseconds(50));
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    for (auto& [inode, conn] : connections_) {
      const auto deadline = conn->deadline.load();
      // The record stays listed until its job ends, so `cut` keeps later passes from repeating the
      // shutdown. ::shutdown ends blocked reads and writes on the socket but leaves the serving
      // thread's descriptor open.
      if (deadline != 0 && deadline < now && !conn->cut) {
        ::shutdown(conn->fd, SHUT_RDWR);
        conn->cut = true;
      }
    }
  }
}

void ConnectionQueue::body_started() {
  if (!t_connection) return;
  t_connection->body_start = Clock::now();
  t_connection->expire_in(t_connection->limits.header);
}

// `received` is the total so far, and time counts from the body's start, not from the last piece.
// With the default limits, 655360 bytes move the deadline to 20 s after the start: 10 s of grace
// plus 10 s at 65536 bytes per second.
void ConnectionQueue::body_progress(std::size_t received) {
  if (!t_connection) return;
  const auto& c = *t_connection;
  const auto until = c.body_start + c.limits.header + at_rate(received, c.limits.min_rate);
  t_connection->deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
}

void ConnectionQueue::handling() {
  if (t_connection) t_connection->deadline = 0;
}

// Unlike a body, an answer gets its whole allowance at once, counted from now, since its size is
// known.
void ConnectionQueue::answering(std::size_t size) {
  if (t_connection)
    t_connection->expire_in(t_connection->limits.header + at_rate(size, t_connection->limits.min_rate));
}

void ConnectionQueue::answered() {
  if (t_connection) t_connection->expire_in(t_connection->limits.header);
}

}  // namespace quor
