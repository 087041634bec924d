// Invariants: a slot is either absent (before the first run_server) or holds
// its collection. A key is pending from the request that started its lookup
// until any lookup of that key finishes. Cache entries are only ever
// replaced, never removed. Every access takes one lock for one map
// operation.
#include "server/cache.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "enrich/enrich.h"

namespace quor {
namespace {

std::mutex g_cache_mutex;
std::optional<std::map<std::string, std::string, std::less<>>> g_cache;  // guarded by g_cache_mutex

std::mutex g_pending_mutex;
std::optional<std::set<std::string, std::less<>>> g_pending;  // guarded by g_pending_mutex

std::mutex g_starter_mutex;
ThreadStarter g_starter;  // guarded by g_starter_mutex; empty = std::thread

std::string lookup_key(std::string_view mpn, std::string_view lcsc) {
  std::string key;
  key.reserve(mpn.size() + 1 + lcsc.size());
  key.append(mpn);
  key.push_back('|');
  key.append(lcsc);
  return key;
}

void start_detached(std::function<void()> work) {
  ThreadStarter starter;
  {
    std::lock_guard lock(g_starter_mutex);
    starter = g_starter;
  }
  if (starter) {
    starter(std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
}

void forget_pending(const std::string& key) {
  std::lock_guard lock(g_pending_mutex);
  if (g_pending) g_pending->erase(key);
}

}  // namespace

std::string answer_enrichment(std::string_view mpn, std::string_view lcsc) {
  if (mpn.empty() && lcsc.empty()) return "{}";
  std::string key = lookup_key(mpn, lcsc);
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache) {
      const auto it = g_cache->find(key);
      if (it != g_cache->end()) return it->second;
    }
  }
  bool inserted;
  {
    std::lock_guard lock(g_pending_mutex);
    if (!g_pending) g_pending.emplace();
    inserted = g_pending->insert(key).second;
  }
  if (inserted) {
    try {
      start_detached([m = std::string(mpn), l = std::string(lcsc)] { enrich_cached(m, l); });
    } catch (const std::system_error&) {
      // No thread now: let a later request try again.
      forget_pending(key);
    }
  }
  return std::string(kPendingAnswer);
}

std::string enrich_cached(const std::string& mpn, const std::string& lcsc) {
  const std::string key = lookup_key(mpn, lcsc);
  std::string result = enrich_part(mpn, lcsc);
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache) g_cache->insert_or_assign(key, result);
  }
  forget_pending(key);
  return result;
}

void start_prefetch(std::vector<std::pair<std::string, std::string>> list) {
  if (list.empty()) return;
  try {
    start_detached([list = std::move(list)] {
      for (const auto& [mpn, lcsc] : list) enrich_cached(mpn, lcsc);
    });
  } catch (const std::system_error&) {
    // No thread: the parts are looked up when they are first asked for.
  }
}

void reset_enrichment_state() {
  {
    std::lock_guard lock(g_cache_mutex);
    g_cache.emplace();
  }
  std::lock_guard lock(g_pending_mutex);
  g_pending.emplace();
}

void set_thread_starter(ThreadStarter starter) {
  std::lock_guard lock(g_starter_mutex);
  g_starter = std::move(starter);
}

}  // namespace quor
