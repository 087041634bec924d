#include "main/bom_report.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>

#include "util/text.h"

namespace quor {
namespace {

using ordered_json = nlohmann::ordered_json;

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Prices are rounded to a hundredth of a cent, as the catalogue states them.
double cents(double v) { return std::round(v * 1e4) / 1e4; }

std::string money(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// The other field names of every line, in the order they first appear.
std::vector<std::string> field_columns(const Bom& bom) {
  std::vector<std::string> names;
  for (const auto* lines : {&bom.lines, &bom.excluded}) {
    for (const BomLine& line : *lines) {
      for (const auto& [name, value] : line.fields) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
  }
  return names;
}

std::string field_of(const BomLine& line, const std::string& name) {
  for (const auto& [n, v] : line.fields) {
    if (n == name) return v;
  }
  return {};
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

ordered_json line_json(const BomLine& line, const LinePrice* price) {
  ordered_json out;
  out["refs"] = line.refs;
  out["value"] = line.value;
  out["footprint"] = line.footprint;
  out["qty"] = line.qty;
  out["dnp"] = line.dnp;
  ordered_json fields = ordered_json::object();
  for (const auto& [name, value] : line.fields) fields[name] = value;
  out["fields"] = std::move(fields);
  if (price) {
    out["order_qty"] = price->order_qty;
    if (price->stock) out["stock"] = *price->stock;
    if (price->unit_price) out["unit_price"] = *price->unit_price;
    if (price->ext_price) out["ext_price"] = *price->ext_price;
  }
  return out;
}

std::optional<double> total_of(const BomPricing& pricing) {
  std::optional<double> total;
  for (const LinePrice& p : pricing.lines) {
    if (p.ext_price) total = total.value_or(0) + *p.ext_price;
  }
  if (total) total = cents(*total);
  return total;
}

void csv_cell(std::string& out, std::string_view text, bool first) {
  if (!first) out += ',';
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Splits "R12" into ("R", 12); no number gives nullopt.
std::optional<std::pair<std::string_view, unsigned long long>> split_reference(std::string_view ref) {
  std::size_t digits = ref.size();
  while (digits > 0 && ref[digits - 1] >= '0' && ref[digits - 1] <= '9') --digits;
  if (digits == ref.size() || digits == 0 || ref.size() - digits > 18 || ref[digits] == '0')
    return std::nullopt;
  unsigned long long n = 0;
  for (std::size_t i = digits; i < ref.size(); ++i) n = n * 10 + static_cast<unsigned>(ref[i] - '0');
  return std::pair{ref.substr(0, digits), n};
}

}  // namespace

std::optional<double> price_at(const nlohmann::json& component, std::uint64_t quantity) {
  std::vector<std::pair<double, double>> breaks;  // minimum quantity, price
  if (const auto* list = member(component, "price_breaks"); list && list->is_array()) {
    for (const auto& entry : *list) {
      const auto* q = member(entry, "min_qty");
      const auto* p = member(entry, "price");
      if (q && p && q->is_number() && p->is_number()) breaks.emplace_back(q->get<double>(), p->get<double>());
    }
  }
  if (breaks.empty()) {
    const auto* unit = member(component, "unit_price_usd");
    if (unit && unit->is_number()) return unit->get<double>();
    return std::nullopt;
  }
  std::sort(breaks.begin(), breaks.end());
  double price = breaks.front().second;
  for (const auto& [min_qty, p] : breaks) {
    if (min_qty <= static_cast<double>(quantity)) price = p;
  }
  return price;
}

BomPricing look_up_prices(const Bom& bom, std::uint64_t boards, const EnrichLimits& limits,
                          std::size_t workers) {
  BomPricing pricing;
  pricing.boards = boards;
  pricing.lines.resize(bom.lines.size());
  // One lookup per distinct (part number, LCSC) pair.
  std::map<std::pair<std::string, std::string>, EnrichOutcome> answers;
  for (std::size_t i = 0; i < bom.lines.size(); ++i) {
    const BomLine& line = bom.lines[i];
    pricing.lines[i].order_qty = line.dnp ? 0 : static_cast<std::uint64_t>(line.qty) * boards;
    if (line.dnp || (line.lookup_mpn.size() < 3 && !is_lcsc_number(line.lcsc))) continue;
    answers.try_emplace({line.lookup_mpn, line.lcsc});
  }
  std::vector<std::pair<const std::pair<std::string, std::string>*, EnrichOutcome*>> jobs;
  for (auto& [key, outcome] : answers) jobs.emplace_back(&key, &outcome);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t j; (j = next.fetch_add(1)) < jobs.size();)
      *jobs[j].second = enrich_lookup(jobs[j].first->first, jobs[j].first->second, limits);
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < std::min(workers, jobs.size()); ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < bom.lines.size(); ++i) {
    const BomLine& line = bom.lines[i];
    const auto it = answers.find({line.lookup_mpn, line.lcsc});
    if (it == answers.end()) continue;
    const nlohmann::json& component = it->second.catalogue;
    LinePrice& price = pricing.lines[i];
    if (const auto stock = component.is_object() ? component.find("stock") : component.end();
        component.is_object() && stock != component.end() && stock->is_number_integer())
      price.stock = stock->get<std::int64_t>();
    price.unit_price = price_at(component, price.order_qty);
    if (price.unit_price) price.ext_price = cents(*price.unit_price * static_cast<double>(price.order_qty));
  }
  return pricing;
}

std::string bom_json(const Bom& bom, const BomPricing* pricing) {
  ordered_json doc;
  doc["lines"] = ordered_json::array();
  for (std::size_t i = 0; i < bom.lines.size(); ++i)
    doc["lines"].push_back(line_json(bom.lines[i], pricing ? &pricing->lines[i] : nullptr));
  doc["excluded"] = ordered_json::array();
  for (const BomLine& line : bom.excluded) doc["excluded"].push_back(line_json(line, nullptr));
  if (pricing) {
    doc["boards"] = pricing->boards;
    if (const auto total = total_of(*pricing)) doc["total"] = *total;
  }
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string bom_csv(const Bom& bom, const BomPricing* pricing) {
  const auto names = field_columns(bom);
  std::string out;
  std::vector<std::string> header{"Refs", "Value", "Footprint", "Qty", "DNP", "Excluded"};
  header.insert(header.end(), names.begin(), names.end());
  if (pricing) header.insert(header.end(), {"Order Qty", "Stock", "Unit Price", "Ext Price"});
  for (std::size_t i = 0; i < header.size(); ++i) csv_cell(out, header[i], i == 0);
  out += '\n';
  const auto row = [&](const BomLine& line, bool excluded, const LinePrice* price) {
    csv_cell(out, join(line.refs, ","), true);
    csv_cell(out, line.value, false);
    csv_cell(out, line.footprint, false);
    csv_cell(out, std::to_string(line.qty), false);
    csv_cell(out, line.dnp ? "DNP" : "", false);
    csv_cell(out, excluded ? "Excluded" : "", false);
    for (const auto& name : names) csv_cell(out, field_of(line, name), false);
    if (pricing) {
      csv_cell(out, price ? std::to_string(price->order_qty) : "", false);
      csv_cell(out, price && price->stock ? std::to_string(*price->stock) : "", false);
      csv_cell(out, price && price->unit_price ? money(*price->unit_price) : "", false);
      csv_cell(out, price && price->ext_price ? money(*price->ext_price) : "", false);
    }
    out += '\n';
  };
  for (std::size_t i = 0; i < bom.lines.size(); ++i)
    row(bom.lines[i], false, pricing ? &pricing->lines[i] : nullptr);
  for (const BomLine& line : bom.excluded) row(line, true, nullptr);
  return out;
}

std::string reference_ranges(const std::vector<std::string>& refs) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < refs.size();) {
    const auto head = split_reference(refs[i]);
    std::size_t j = i + 1;
    while (head && j < refs.size()) {
      const auto next = split_reference(refs[j]);
      if (!next || next->first != head->first || next->second != head->second + (j - i)) break;
      ++j;
    }
    if (j - i >= 3) {
      items.push_back(refs[i] + "-" + refs[j - 1]);
    } else {
      j = i + 1;
      items.push_back(refs[i]);
    }
    i = j;
  }
  return join(items, ", ");
}

std::string bom_table(const Bom& bom, const BomPricing* pricing) {
  using Row = std::vector<std::string>;
  std::vector<Row> rows;
  Row header{"Qty", "References", "Value", "Footprint", "DNP"};
  if (pricing) header.insert(header.end(), {"Order", "Stock", "Unit $", "Ext $"});
  const auto row = [&](const BomLine& line, const LinePrice* price) {
    Row r{std::to_string(line.qty), reference_ranges(line.refs), line.value, line.footprint,
          line.dnp ? "DNP" : ""};
    if (pricing) {
      r.push_back(price ? std::to_string(price->order_qty) : "");
      r.push_back(price && price->stock ? std::to_string(*price->stock) : "");
      r.push_back(price && price->unit_price ? money(*price->unit_price) : "");
      r.push_back(price && price->ext_price ? money(*price->ext_price) : "");
    }
    return r;
  };
  std::vector<std::size_t> width(header.size(), 0);
  std::vector<Row> listed;
  std::vector<Row> excluded;
  for (std::size_t i = 0; i < bom.lines.size(); ++i)
    listed.push_back(row(bom.lines[i], pricing ? &pricing->lines[i] : nullptr));
  for (const BomLine& line : bom.excluded) excluded.push_back(row(line, nullptr));
  for (const auto* group : {&listed, &excluded}) {
    for (const Row& r : *group) {
      for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], utf8_length(r[c]));
    }
  }
  for (std::size_t c = 0; c < header.size(); ++c) width[c] = std::max(width[c], utf8_length(header[c]));
  std::string out;
  const auto print = [&](const Row& r) {
    std::string text;
    for (std::size_t c = 0; c < r.size(); ++c) {
      if (c) text += "  ";
      text += r[c];
      if (c + 1 < r.size()) text.append(width[c] - utf8_length(r[c]), ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  };
  print(header);
  for (const Row& r : listed) print(r);
  std::size_t parts = 0;
  for (const BomLine& line : bom.lines) parts += line.qty;
  out += "\n" + std::to_string(bom.lines.size()) + (bom.lines.size() == 1 ? " line, " : " lines, ") +
         std::to_string(parts) + (parts == 1 ? " part" : " parts");
  if (pricing) {
    const auto total = total_of(*pricing);
    out += "; for " + std::to_string(pricing->boards) + (pricing->boards == 1 ? " board: " : " boards: ") +
           (total ? "$" + money(*total) + " for the lines with a price" : "no prices found");
  }
  out += "\n";
  if (!excluded.empty()) {
    out += "\nExcluded from the BOM:\n";
    for (const Row& r : excluded) print(r);
  }
  return out;
}

}  // namespace quor
