// The live server's enrichment cache: finished enrichment results by lookup
// key (mpn + "|" + lcsc), the keys waiting for or running a lookup, and the
// fixed set of worker threads that run the lookups. Everything is bounded:
// a fixed number of workers, a fixed number of keys waiting for one, a fixed
// number of cached results (least recently used out first), and tool runs
// stopped at their limits (Part enrich). All members are thread-safe.
//
// Locking: one mutex (`mutex_`) guards the cache, the pending set and both
// queues; it is held only for map and queue operations, never during a
// lookup, so answer() never waits for a tool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "enrich/enrich.h"

namespace quor {

inline constexpr std::string_view kPendingAnswer = R"({"pending":true})";

struct EnrichmentOptions {
  // Threads running request-started lookups.
  std::size_t workers = 4;
  // Keys waiting for a worker; a key past this is not queued (its request
  // still answers pending, so the page asks again later).
  std::size_t max_queued = 256;
  // Results kept; the least recently used goes first.
  std::size_t max_entries = 10000;
  // A result from a lookup whose tool run was cut short (time limit, could
  // not start, output over its limit, stopped) is kept only this long, so a
  // tool that works again is asked again.
  std::chrono::milliseconds retry_after{std::chrono::seconds(30)};
  EnrichLimits limits;
};

class EnrichmentCache {
 public:
  explicit EnrichmentCache(EnrichmentOptions options = {});
  // Stops running tool runs (they count as cut short) and joins the threads.
  ~EnrichmentCache();
  EnrichmentCache(const EnrichmentCache&) = delete;
  EnrichmentCache& operator=(const EnrichmentCache&) = delete;

  // The /enrich answer for (mpn, lcsc): "{}" when both are empty or either
  // holds a NUL byte, the cached result when there is one, else the pending
  // answer, queueing the key for a worker when it is not pending yet and the
  // queue has room. Never waits for a lookup.
  std::string answer(std::string_view mpn, std::string_view lcsc);

  // Looks up every pair in order, one after the other, on the prefetch
  // thread, storing each result; returns at once. The pairs of an earlier
  // list not looked up yet are dropped (that sheet is no longer shown).
  void prefetch(std::vector<std::pair<std::string, std::string>> list);

  // Runs the lookup of (mpn, lcsc) on this thread and stores its result.
  // Blocks.
  std::string lookup(const std::string& mpn, const std::string& lcsc);

  // Figures for tests and benchmarks.
  std::size_t entries() const;
  std::size_t pending() const;

 private:
  struct Job {
    std::string key;
    std::string mpn;
    std::string lcsc;
  };
  struct Entry {
    std::string text;
    std::chrono::steady_clock::time_point expires;  // max() = kept until evicted
    std::list<std::string>::iterator age;           // position in `lru_`
  };

  void work();
  void prefetch_work();
  void store(const std::string& key, const EnrichOutcome& outcome);
  // The fresh cached text of `key`, marked as just used. REQUIRES: mutex_.
  const std::string* find_fresh(const std::string& key);

  const EnrichmentOptions options_;
  std::atomic<bool> stopping_{false};  // also stops running tools

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;      // queue_ or stopping_ changed
  std::condition_variable prefetch_ready_;  // prefetch_ or stopping_ changed
  std::unordered_map<std::string, Entry> cache_;  // guarded by mutex_
  std::list<std::string> lru_;                     // guarded by mutex_; most recent first
  std::set<std::string, std::less<>> pending_;     // guarded by mutex_; queued or running keys
  std::deque<Job> queue_;                          // guarded by mutex_
  std::deque<std::pair<std::string, std::string>> prefetch_;  // guarded by mutex_

  std::vector<std::thread> threads_;  // workers and the prefetch thread
  std::size_t workers_started_ = 0;
};

}  // namespace quor
