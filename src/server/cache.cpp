// Invariants: every key in `pending_` is either in `queue_` or being looked
// up by a worker; `queue_` never holds more than max_queued jobs; `lru_`
// lists exactly the keys of `cache_`, most recently used first, and
// `cache_` never holds more than max_entries results.
#include "server/cache.h"

#include <system_error>

namespace quor {
namespace {

std::string lookup_key(std::string_view mpn, std::string_view lcsc) {
  std::string key;
  key.reserve(mpn.size() + 1 + lcsc.size());
  key.append(mpn);
  key.push_back('|');
  key.append(lcsc);
  return key;
}

}  // namespace

EnrichmentCache::EnrichmentCache(EnrichmentOptions options) : options_(std::move(options)) {
  try {
    for (std::size_t i = 0; i < options_.workers; ++i) {
      threads_.emplace_back([this] { work(); });
      ++workers_started_;
    }
    threads_.emplace_back([this] { prefetch_work(); });
  } catch (const std::system_error&) {
    // Fewer threads: lookups wait longer; with no worker none is queued.
  }
}

EnrichmentCache::~EnrichmentCache() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  prefetch_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

const std::string* EnrichmentCache::find_fresh(const std::string& key) {
  const auto it = cache_.find(key);
  if (it == cache_.end()) return nullptr;
  if (std::chrono::steady_clock::now() >= it->second.expires) {
    lru_.erase(it->second.age);
    cache_.erase(it);
    return nullptr;
  }
  lru_.splice(lru_.begin(), lru_, it->second.age);
  return &it->second.text;
}

std::string EnrichmentCache::answer(std::string_view mpn, std::string_view lcsc) {
  if (mpn.empty() && lcsc.empty()) return "{}";
  // Tool arguments end at a NUL byte: such a value would be looked up as a
  // shorter one and cached under the full key.
  if (mpn.find('\0') != std::string_view::npos || lcsc.find('\0') != std::string_view::npos) return "{}";
  std::string key = lookup_key(mpn, lcsc);
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (const std::string* text = find_fresh(key)) return *text;
    if (workers_started_ > 0 && queue_.size() < options_.max_queued && !pending_.contains(key)) {
      pending_.insert(key);
      queue_.push_back({std::move(key), std::string(mpn), std::string(lcsc)});
      queued = true;
    }
  }
  if (queued) work_ready_.notify_one();
  return std::string(kPendingAnswer);
}

void EnrichmentCache::prefetch(std::vector<std::pair<std::string, std::string>> list) {
  if (list.empty()) return;
  {
    std::lock_guard lock(mutex_);
    prefetch_.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  prefetch_ready_.notify_one();
}

std::string EnrichmentCache::lookup(const std::string& mpn, const std::string& lcsc) {
  EnrichLimits limits = options_.limits;
  limits.cancel = &stopping_;
  const EnrichOutcome outcome = enrich_lookup(mpn, lcsc, limits);
  store(lookup_key(mpn, lcsc), outcome);
  return outcome.text;
}

void EnrichmentCache::store(const std::string& key, const EnrichOutcome& outcome) {
  if (options_.max_entries == 0) return;
  const auto expires = outcome.cut_short ? std::chrono::steady_clock::now() + options_.retry_after
                                         : std::chrono::steady_clock::time_point::max();
  std::lock_guard lock(mutex_);
  if (const auto it = cache_.find(key); it != cache_.end()) {
    it->second.text = outcome.text;
    it->second.expires = expires;
    lru_.splice(lru_.begin(), lru_, it->second.age);
    return;
  }
  while (cache_.size() >= options_.max_entries) {
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(key);
  cache_.emplace(key, Entry{outcome.text, expires, lru_.begin()});
}

void EnrichmentCache::work() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // A prefetch may have found it meanwhile.
      if (find_fresh(job.key)) {
        pending_.erase(job.key);
        continue;
      }
    }
    try {
      lookup(job.mpn, job.lcsc);
    } catch (const std::exception&) {
      // Out of memory: the key is asked for again later.
    }
    std::lock_guard lock(mutex_);
    pending_.erase(job.key);
  }
}

void EnrichmentCache::prefetch_work() {
  while (true) {
    std::pair<std::string, std::string> part;
    {
      std::unique_lock lock(mutex_);
      prefetch_ready_.wait(lock, [this] { return stopping_ || !prefetch_.empty(); });
      if (stopping_) return;
      part = std::move(prefetch_.front());
      prefetch_.pop_front();
    }
    try {
      lookup(part.first, part.second);
    } catch (const std::exception&) {
      // Out of memory: the part is looked up when it is asked for.
    }
  }
}

std::size_t EnrichmentCache::entries() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

std::size_t EnrichmentCache::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace quor
