// The `bom` subcommand's outputs: a grouped bill of materials (sch_parse/
// bom.h) written as JSON, as CSV or as a table for the terminal, and its
// stock and prices for a number of boards from the enrichment lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "enrich/enrich.h"
#include "sch_parse/bom.h"

namespace quor {

// Stock and price of one BOM line for the boards asked for.
struct LinePrice {
  std::uint64_t order_qty = 0;        // qty x boards
  std::optional<std::int64_t> stock;  // the catalogue's stock
  std::optional<double> unit_price;   // USD at order_qty
  std::optional<double> ext_price;    // unit_price x order_qty
};

// What the outputs show besides the lines: prices per line (one per
// Bom::lines entry) when they were looked up.
struct BomPricing {
  std::uint64_t boards = 1;
  std::vector<LinePrice> lines;
};

// The unit price at `quantity` from a catalogue component (EnrichOutcome::
// catalogue): the break with the largest minimum quantity not above
// `quantity` (the smallest break when `quantity` lies below them all). Breaks
// are read from its "price_breaks" array, each an object with a minimum
// quantity "min_qty" and a unit price "price" in US dollars (both numbers);
// without breaks, its "unit_price_usd" holds at every quantity.
std::optional<double> price_at(const nlohmann::json& component, std::uint64_t quantity);

// Looks up every line that is not DNP (DNP parts are not bought) whose LCSC
// number or part number can be looked up, at most `workers` at a time, each
// distinct (part number, LCSC) pair once.
BomPricing look_up_prices(const Bom& bom, std::uint64_t boards, const EnrichLimits& limits,
                          std::size_t workers = 4);

// {"lines":[...],"excluded":[...]} with one object per line:
// {"refs":[...],"value":...,"footprint":...,"qty":N,"dnp":B,"fields":{...}};
// with pricing, each line also holds "order_qty" and, when known, "stock",
// "unit_price" and "ext_price", and the document "boards" and "total".
std::string bom_json(const Bom& bom, const BomPricing* pricing);

// One header row and one row per line, then per excluded line: Refs (joined
// by ","), Value, Footprint, Qty, DNP ("DNP" or empty), Excluded ("Excluded"
// or empty), every other field name of any line, and with pricing Order Qty,
// Stock, Unit Price, Ext Price. Every cell quoted, quotes doubled.
std::string bom_csv(const Bom& bom, const BomPricing* pricing);

// The table for a terminal: aligned columns, references as ranges
// ("R1-R4, R7"), excluded lines under their own heading, and the total.
std::string bom_table(const Bom& bom, const BomPricing* pricing);

// "R1-R4, R7, C2": runs of three or more consecutive numbers with one
// prefix become ranges.
std::string reference_ranges(const std::vector<std::string>& refs);

}  // namespace quor
