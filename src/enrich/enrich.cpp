#include "enrich/enrich.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "util/process.h"
#include "util/text.h"

namespace quor {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Unicode lower-casing

// Every `stride`-th code point from `first` to `last` lower-cases to itself
// plus `delta`.
struct LowerRun {
  std::uint32_t first;
  std::uint32_t last;
  int stride;
  int delta;
};

struct CpRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "enrich/lower_table.inc"

constexpr std::uint32_t kCapitalSigma = 0x3A3;
constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

template <std::size_t N>
bool in_ranges(const CpRange (&table)[N], std::uint32_t cp) {
  const auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                                   [](std::uint32_t c, const CpRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

std::uint32_t lower_simple(std::uint32_t cp) {
  const auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                   [](std::uint32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& run = *std::prev(it);
  if (cp > run.last || (cp - run.first) % static_cast<std::uint32_t>(run.stride) != 0) return cp;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

// One decoded character: its code point (kInvalid for a byte that does not
// start a well-formed sequence) and its bytes in the input.
struct Decoded {
  std::uint32_t cp;
  std::size_t pos;
  std::size_t len;
};

std::vector<Decoded> decode_utf8(std::string_view s) {
  std::vector<Decoded> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out.push_back({kInvalid, i, 1});
      ++i;
      continue;
    }
    // The lead byte keeps 7, 5, 4 or 3 value bits; each continuation byte 6.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[len];
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool case_ignorable(std::uint32_t cp) { return cp != kInvalid && in_ranges(kCaseIgnorable, cp); }
bool cased(std::uint32_t cp) { return cp != kInvalid && in_ranges(kCased, cp); }

// A capital sigma at index i is final when a cased letter comes before it
// and none after it, case-ignorable characters (apostrophes, combining
// marks, ...) skipped on both sides.
bool final_sigma(const std::vector<Decoded>& chars, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && case_ignorable(chars[j - 1].cp)) --j;
  if (j == 0 || !cased(chars[j - 1].cp)) return false;
  std::size_t k = i + 1;
  while (k < chars.size() && case_ignorable(chars[k].cp)) ++k;
  return k == chars.size() || !cased(chars[k].cp);
}

// ---------------------------------------------------------------------------
// Reading the tool answers

const json* field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_field(const json& object, const char* key) {
  const json* v = field(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// A JSON integer (no fraction, no exponent) that fits a signed 64-bit value.
std::optional<std::int64_t> integer_field(const json& object, const char* key) {
  const json* v = field(object, key);
  if (!v) return std::nullopt;
  if (v->type() == json::value_t::number_integer) return v->get<std::int64_t>();
  if (v->type() == json::value_t::number_unsigned) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

bool is_true(const json& object, const char* key) {
  const json* v = field(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// "$" and the value with exactly four decimals, rounded from the exact
// binary value.
std::string format_price(double value) {
  char buf[400];  // the longest double in fixed notation has 309 integer digits
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
  if (ec != std::errc()) return {};
  return "$" + std::string(buf, end);
}

// Fills the catalogue keys from quor-jlcpcb's answer; returns the catalogue's
// manufacturer part number (possibly empty).
std::string catalogue_step(std::string_view lcsc, const EnrichLimits& limits, json& result, bool& cut_short,
                           json& component) {
  const std::string api = limits.catalogue_api ? *limits.catalogue_api : catalogue_api_base(nullptr);
  const auto run = run_tool_bounded("quor-jlcpcb", {"search", std::string(lcsc), "--limit", "1", "--api", api},
                                    limits.catalogue, limits);
  cut_short |= run.cut_short;
  const auto& out = run.out;
  if (!out) return {};
  const auto answer = parse_tool_json(*out);
  if (!answer) return {};
  const json* components = field(*answer, "components");
  if (!components || !components->is_array() || components->empty()) return {};
  const json& c = components->front();
  component = c;

  if (const auto stock = integer_field(c, "stock")) result["stock"] = *stock;
  if (const json* price = field(c, "unit_price_usd"); price && price->is_number()) {
    if (auto text = format_price(price->get<double>()); !text.empty()) result["price"] = std::move(text);
  }
  // Price breaks, when the catalogue gives them: [{"qty":N,"price":"$X"}] by
  // quantity, for the parts table's price at N boards.
  if (const json* list = field(c, "price_breaks"); list && list->is_array()) {
    std::vector<std::pair<std::int64_t, double>> breaks;
    for (const json& b : *list) {
      const auto qty = b.is_object() ? integer_field(b, "min_qty") : std::nullopt;
      const json* p = b.is_object() ? field(b, "price") : nullptr;
      if (qty && *qty > 0 && p && p->is_number()) breaks.emplace_back(*qty, p->get<double>());
    }
    std::sort(breaks.begin(), breaks.end());
    json out = json::array();
    for (const auto& [qty, p] : breaks) {
      if (auto text = format_price(p); !text.empty()) out.push_back({{"price", std::move(text)}, {"qty", qty}});
    }
    if (!out.empty()) result["breaks"] = std::move(out);
  }
  result["tier"] = is_true(c, "is_basic") ? "Basic" : is_true(c, "is_preferred") ? "Preferred" : "Extended";
  if (const auto popularity = integer_field(c, "popularity")) result["popularity"] = *popularity;
  if (const auto* url = string_field(c, "jlcpcb_url")) result["jlc_url"] = *url;
  if (const auto* maker = string_field(c, "manufacturer")) result["mfr"] = *maker;
  if (const auto* mpn = string_field(c, "mfr")) return *mpn;
  return {};
}

void wiki_step(const std::string& query, const EnrichLimits& limits, json& result, bool& cut_short) {
  // One argument "--query=VALUE": a value starting with "-" (such as -VAA)
  // is never read as an option of its own.
  const auto run = run_tool_bounded(
      "quor-wiki", {"discover", "search", "--query=" + query, "--limit", "5", "--json"}, limits.wiki, limits);
  cut_short |= run.cut_short;
  const auto& out = run.out;
  if (!out) return;
  const auto answer = parse_tool_json(*out);
  if (!answer) return;
  const json* data = field(*answer, "data");
  const json* results = data && data->is_object() ? field(*data, "results") : nullptr;
  if (!results || !results->is_array()) return;

  const std::string q = unicode_lower(query);
  const json* match = nullptr;
  for (const json& page : *results) {
    const auto* title = string_field(page, "title");
    const std::string t = title ? unicode_lower(*title) : std::string();
    if (t.size() < 3) continue;
    if (t == q || q.find(t) != std::string::npos || t.find(q) != std::string::npos) {
      match = &page;
      break;
    }
  }
  if (!match) return;

  const auto* owner = string_field(*match, "owner");
  const auto* slug = string_field(*match, "slug");
  if (slug && !slug->empty()) {
    result["wiki_url"] = std::string(wiki_base_url()) + (owner ? *owner : std::string()) + "/" + *slug;
  }
  if (!result.contains("popularity")) result["popularity"] = integer_field(*match, "vouch_count").value_or(0);
}

}  // namespace

bool is_lcsc_number(std::string_view text) {
  return text.size() >= 2 && text[0] == 'C' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string unicode_lower(std::string_view text) {
  const auto chars = decode_utf8(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const auto& ch = chars[i];
    if (ch.cp == kInvalid) {
      out.append(text.substr(ch.pos, ch.len));
    } else if (ch.cp == 0x130) {
      out += "i\xCC\x87";  // LATIN CAPITAL LETTER I WITH DOT ABOVE: i + COMBINING DOT ABOVE
    } else if (ch.cp == kCapitalSigma) {
      append_utf8(out, final_sigma(chars, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, lower_simple(ch.cp));
    }
  }
  return out;
}

std::string catalogue_api_base(const char* setting) {
  if (setting && is_valid_utf8(setting)) return setting;
  return QUOR_DEFAULT_CATALOGUE_API;
}

std::string_view wiki_base_url() { return QUOR_WIKI_BASE; }

ToolRun run_tool_bounded(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, const EnrichLimits& bounds) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout = std::max(limit, std::chrono::milliseconds(1));
  options.max_output = bounds.max_output;
  options.capture_err = false;
  options.cancel = bounds.cancel;
  ToolRun result;
  try {
    const auto run = run_process(argv, options);
    if (!run) {
      result.cut_short = true;  // could not start
    } else if (run->timed_out || run->output_truncated || run->cancelled) {
      result.cut_short = true;
    } else if (run->exit_code == 0 && run->term_signal == 0) {
      result.out = utf8_lossy(run->out);
    }
  } catch (const std::bad_alloc&) {
    result = ToolRun{std::nullopt, true};
  }
  return result;
}

std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  return run_tool_bounded(program, args, limit).out;
}

std::optional<json> parse_tool_json(std::string_view text) {
  const auto start = text.find_first_of("{[");
  if (start == std::string_view::npos) return std::nullopt;
  try {
    return json::parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.end());
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

EnrichOutcome enrich_lookup(std::string_view mpn, std::string_view lcsc, const EnrichLimits& limits) {
  json result = json::object();
  bool cut_short = false;
  std::string catalogue_mpn;
  json component;
  if (is_lcsc_number(lcsc)) catalogue_mpn = catalogue_step(lcsc, limits, result, cut_short, component);

  const std::string query = catalogue_mpn.empty() ? std::string(mpn) : catalogue_mpn;
  if (query.size() >= 3 && query.find('\0') == std::string::npos) wiki_step(query, limits, result, cut_short);

  if (!catalogue_mpn.empty()) result["mpn"] = catalogue_mpn;
  if (result.empty()) return {std::string(kNoData), cut_short, std::move(component)};
  return {result.dump(-1, ' ', false, json::error_handler_t::replace), cut_short, std::move(component)};
}

std::string enrich_part(std::string_view mpn, std::string_view lcsc, const EnrichLimits& limits) {
  return enrich_lookup(mpn, lcsc, limits).text;
}

}  // namespace quor
