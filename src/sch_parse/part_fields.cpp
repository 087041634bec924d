#include "sch_parse/part_fields.h"

#include <array>

namespace quor {
namespace {

constexpr std::array<std::string_view, 15> kPartNumberNames = {
    "mpn",         "manufacturerpartnumber", "manufacturerpartno", "manufacturerpart#", "manufacturerpn",
    "mfrpartnumber", "mfrpartno",           "mfrpart#",           "mfrpn",             "mfr#",
    "mfgpartnumber", "mfgpartno",           "mfgpart#",           "mfgpn",             "mfpn"};
constexpr std::array<std::string_view, 6> kManufacturerNames = {"manufacturer", "manufacturername", "mfr",
                                                                 "mfrname",      "mfg",              "mfgname"};

template <std::size_t N>
int rank_in(const std::array<std::string_view, N>& names, std::string_view name) {
  const std::string folded = folded_field_name(name);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == folded) return static_cast<int>(i);
  }
  return -1;
}

bool blank(std::string_view value, bool tilde_is_empty) {
  return value.find_first_not_of(" \t\r\n") == std::string_view::npos || (tilde_is_empty && value == "~");
}

std::string best(const std::vector<Field>& fields, int (*rank)(std::string_view), bool tilde_is_empty) {
  int best_rank = -1;
  const Field* found = nullptr;
  for (const Field& f : fields) {
    const int r = rank(f.name);
    if (r < 0 || blank(f.value, tilde_is_empty)) continue;
    if (!found || r < best_rank) {
      found = &f;
      best_rank = r;
    }
  }
  return found ? found->value : std::string();
}

}  // namespace

std::string folded_field_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == ' ' || c == '_' || c == '-' || c == '.') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

int part_number_rank(std::string_view name) { return rank_in(kPartNumberNames, name); }
int manufacturer_rank(std::string_view name) { return rank_in(kManufacturerNames, name); }

std::string manufacturer_part_number(const std::vector<Field>& fields, bool tilde_is_empty) {
  return best(fields, part_number_rank, tilde_is_empty);
}
std::string manufacturer_name(const std::vector<Field>& fields, bool tilde_is_empty) {
  return best(fields, manufacturer_rank, tilde_is_empty);
}
std::string manufacturer_part_number(const Component& part) {
  return manufacturer_part_number(part.fields, part.format < kFormatTildeIsText);
}
std::string manufacturer_name(const Component& part) {
  return manufacturer_name(part.fields, part.format < kFormatTildeIsText);
}

}  // namespace quor
