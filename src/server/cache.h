// The live server's enrichment cache: finished enrichment results by lookup
// key (mpn + "|" + lcsc), the keys whose request-started lookup is still
// running, and the background threads that fill them. The two collections
// are process-wide, each behind its own mutex; no code holds both locks, and
// neither is held during a lookup. All functions are thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

inline constexpr std::string_view kPendingAnswer = R"({"pending":true})";

// The /enrich answer for (mpn, lcsc): "{}" when both are empty, the cached
// result when there is one, else the pending answer, starting one background
// lookup when the key was not pending yet. Never waits for a lookup.
std::string answer_enrichment(std::string_view mpn, std::string_view lcsc);

// Runs the lookup of (mpn, lcsc), stores its result in the cache (when the
// cache exists) and takes the key out of the pending set. Blocks.
std::string enrich_cached(const std::string& mpn, const std::string& lcsc);

// Looks up every pair in order on one background thread; returns at once.
// Nothing happens for an empty list.
void start_prefetch(std::vector<std::pair<std::string, std::string>> list);

// Puts an empty cache and an empty pending set into their slots, replacing
// whatever was there.
void reset_enrichment_state();

// Starts `work` on a detached thread; throws std::system_error when no thread
// can be created. Replaceable so tests can make thread creation fail.
using ThreadStarter = std::function<void(std::function<void()>)>;
void set_thread_starter(ThreadStarter starter);  // empty = std::thread

}  // namespace quor
