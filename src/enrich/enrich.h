// The enrichment lookup: what the parts catalogue and the parts wiki know
// about one part, condensed into one compact JSON object. Runs the sibling
// tools quor-jlcpcb and quor-wiki as child processes; never fails (problems
// only leave keys out). Every tool run is bounded: its whole process group is
// killed at its time limit or when its output passes a size limit, and it is
// reaped before the call returns, so a lookup leaves no process or thread
// behind. Safe to call from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// Bounds of the two tool runs (parameters so tests need not wait) and the
// catalogue API they are given.
struct EnrichLimits {
  std::chrono::milliseconds catalogue{std::chrono::seconds(20)};
  std::chrono::milliseconds wiki{std::chrono::seconds(12)};
  // A tool printing more than this on standard output is stopped and counts
  // as giving no answer.
  std::size_t max_output = std::size_t{4} << 20;
  // When set and true, running tools are stopped (and count as no answer).
  const std::atomic<bool>* cancel = nullptr;
  // The catalogue API base handed to quor-jlcpcb; absent = the built-in
  // default (catalogue_api_base(nullptr)).
  std::optional<std::string> catalogue_api{};
};

// How one tool run ended: its standard output when it answered (exit status
// 0), and whether it was cut short (could not start, ran past its limit,
// printed too much or was cancelled) rather than ending on its own.
struct ToolRun {
  std::optional<std::string> out;
  bool cut_short = false;
};

// A lookup's result text and whether a tool run was cut short, in which case
// the result may lack keys a later lookup would find.
struct EnrichOutcome {
  std::string text;
  bool cut_short = false;
  // The catalogue's first component as quor-jlcpcb gave it (its price
  // breaks included), null when the catalogue was not asked or had none.
  nlohmann::json catalogue{};
};

// The text returned when no key at all was found.
inline constexpr std::string_view kNoData = R"({"error":"no data"})";

// "C" followed by at least one ASCII digit, nothing else.
bool is_lcsc_number(std::string_view text);

// Runs `program` (looked up on PATH) with `args` on the calling thread,
// standard error discarded; its standard output (lossy UTF-8) when it exits
// with status 0 within `limit`, else nothing. A run past the limit, or whose
// output passes `bounds.max_output`, is killed with its process group.
ToolRun run_tool_bounded(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, const EnrichLimits& bounds = {});

// The output of run_tool_bounded alone.
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit);

// The one JSON value starting at the first '{' or '[' of `text`, followed by
// nothing but whitespace; else nothing.
std::optional<nlohmann::json> parse_tool_json(std::string_view text);

// The catalogue API base for `setting`, the value of JLCPCB_API (nullptr when
// unset): the setting when it is valid UTF-8 (an empty value included), else
// the built-in default.
std::string catalogue_api_base(const char* setting);

// The parts wiki's base URL ("https://host/"), followed by owner/slug.
std::string_view wiki_base_url();

// `text` with the full Unicode lower-case mapping applied (U+0130 becomes
// "i\u0307", a capital sigma at the end of a word becomes the final sigma).
// Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// The enrichment result of (mpn, lcsc) as compact JSON with sorted keys, or
// kNoData. A value holding a NUL byte cannot reach a tool (arguments end at
// NUL): no tool is run for it.
std::string enrich_part(std::string_view mpn, std::string_view lcsc, const EnrichLimits& limits = {});

// The same, telling whether a tool run was cut short.
EnrichOutcome enrich_lookup(std::string_view mpn, std::string_view lcsc, const EnrichLimits& limits = {});

}  // namespace quor
