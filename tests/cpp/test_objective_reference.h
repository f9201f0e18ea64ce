// Reading the reference tables of tests/cpp/reference: raw string literals
// written by the scripts there and compiled into the tests, so that the
// tests need no Python and read no file at run time.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmarind::testing {

// The whitespace-separated fields of every line that is not a comment.
inline std::vector<std::vector<std::string>> reference_rows(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    rows.push_back(std::move(row));
  }
  return rows;
}

inline double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Units in the last place between two doubles (both finite).
inline double ulps_between(double a, double b) {
  auto key = [](double v) {
    const auto i = std::bit_cast<std::int64_t>(v);
    return i < 0 ? static_cast<double>(std::numeric_limits<std::int64_t>::min()) - static_cast<double>(i)
                 : static_cast<double>(i);
  };
  return std::fabs(key(a) - key(b));
}

}  // namespace velmarind::testing
