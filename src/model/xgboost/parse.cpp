/*
 * Reads XGBoost's loosely typed values: one scalar may arrive as a JSON number, a numeric string
 * or a boolean, and the readers turn it into a double, a float, a count or a column. text_number
 * is the parser behind text_f64 and text_f32. scalar_f64 dispatches on the JSON kind and feeds
 * scalar_count, count_param and the integer readers, while float_column rounds strings straight to
 * f32. column checks presence, array type and length for all the column readers, and every refusal
 * is a model_format error whose message shows the key in backticks.
 */
#include "model/xgboost/parse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <type_traits>

#include "json/writer.h"
#include "text/number.h"

namespace velmarind::model::xgboost::parse {

namespace {

// Above 2^53 not every integer is a double, so a count read through a double is accepted only up
// to this bound. TWO_POW_64 is the first double past the u64 range and is the upper bound in
// strict_nonnegative_integer_array.
constexpr double TWO_POW_53 = 9007199254740992.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

// A text number of type F (see text_f64).
template <class F>
std::optional<F> text_number(std::string_view s) noexcept {
  // The sign is stripped here and reapplied at the end, so from_chars only ever sees an unsigned
  // text; "-0" yields minus zero and "-inf" minus infinity.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare sign or a second sign, as in "+-1" or "--1", is refused.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // A NaN with a parenthesised payload is not a number here.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  F value = 0;
  const char* end = s.data() + s.size();
  // General format takes fixed or scientific notation and the inf/nan spellings; ptr must reach
  // the end, so trailing text, blanks included, is refused.
  const auto [ptr, ec] = std::from_chars(s.data(), end, value, std::chars_format::general);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range: an infinity; below it: a zero. The digits decide
    // which, and the C library rounds them the same way.
    const std::string copy(s);
    // strtod and strtof need a terminated string, hence the copy; both parsers must consume the
    // whole text for the out-of-range value to be kept.
    char* stop = nullptr;
    if constexpr (std::is_same_v<F, float>) {
      value = std::strtof(copy.c_str(), &stop);
    } else {
      value = std::strtod(copy.c_str(), &stop);
    }
    if (stop != copy.c_str() + copy.size()) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// An element of a numeric column as a double: true/false, a number, or a
// numeric string.
std::optional<double> element_f64(const json::Value& v) noexcept { return scalar_f64(v); }

// Messages quote keys in backticks, as in "missing `left_children`".
std::string key_text(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

std::optional<double> text_f64(std::string_view s) noexcept { return text_number<double>(s); }
std::optional<float> text_f32(std::string_view s) noexcept { return text_number<float>(s); }

std::string_view trim(std::string_view s) noexcept { return text::trim_space(s); }

std::string compact(const json::Value& v) { return json::write(v); }

// Strings go through text_f64, so "nan" and "1e999" (an infinity) both pass; null, arrays and
// objects yield none.
std::optional<double> scalar_f64(const json::Value& v) noexcept {
  switch (v.kind()) {
    case json::Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: return v.number_as_f64();
    case json::Kind::String: return text_f64(v.as_string());
    default: return std::nullopt;
  }
}

// Three routes in order: an exact u64 number; a plain digit string read exactly by from_chars, so
// "18446744073709551615" keeps every digit where a double would round; else the double route. A
// digit string that overflows u64, such as "99999999999999999999", falls through to the double
// route and fails its bound.
std::optional<std::uint64_t> scalar_count(const json::Value& v) noexcept {
  if (v.kind() == json::Kind::U64) return v.as_u64();
  if (v.kind() == json::Kind::Bool) return v.as_bool() ? 1 : 0;
  if (v.kind() == json::Kind::String) {
    std::string_view s = v.as_string();
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) {
      std::uint64_t n = 0;
      const char* end = digits.data() + digits.size();
      const auto [ptr, ec] = std::from_chars(digits.data(), end, n, 10);
      if (ec == std::errc() && ptr == end) return n;
    }
  }
  const std::optional<double> d = scalar_f64(v);
  if (!d || v.kind() == json::Kind::Bool) return std::nullopt;
  // Negative values, NaN (every comparison is false), infinities and fractions such as 2.5 are
  // refused; "3.0" and 3e0 read as 3.
  if (!(*d >= 0.0 && *d <= TWO_POW_53) || std::trunc(*d) != *d) return std::nullopt;
  return static_cast<std::uint64_t>(*d);
}

// A present member that scalar_count refuses is an error, not the fallback: "num_feature": "-1"
// fails with invalid `num_feature` "-1".
std::uint64_t count_param(const json::Value& object, std::string_view key, std::uint64_t fallback) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return fallback;
  const std::optional<std::uint64_t> n = scalar_count(*member);
  if (!n) throw model_format("invalid " + key_text(key) + " " + compact(*member));
  return *n;
}

// The span views the array inside `object`, so it is valid only while that value lives unchanged.
std::span<const json::Value> column(const json::Value& object, std::string_view key,
                                    std::optional<std::size_t> expected) {
  const json::Value* member = object.find(key);
  if (member == nullptr) throw model_format("missing " + key_text(key));
  if (!member->is_array()) throw model_format(key_text(key) + " is not an array");
  const json::Array& items = member->as_array();
  if (expected && items.size() != *expected) {
    throw model_format(key_text(key) + " has " + std::to_string(items.size()) + " entries, not " +
                       std::to_string(*expected));
  }
  return items;
}

// Numbers are narrowed by number_as_f32 and strings by text_f32, so a string is rounded once
// straight to f32 rather than through a double. Booleans become 1 and 0, and one bad element fails
// the whole column.
std::vector<float> float_column(const json::Value& object, std::string_view key,
                                std::optional<std::size_t> expected) {
  const std::span<const json::Value> items = column(object, key, expected);
  std::vector<float> out;
  out.reserve(items.size());
  for (const json::Value& item : items) {
    switch (item.kind()) {
      case json::Kind::Bool: out.push_back(item.as_bool() ? 1.0f : 0.0f); continue;
      case json::Kind::U64:
      case json::Kind::I64:
      case json::Kind::F64: out.push_back(item.number_as_f32()); continue;
      case json::Kind::String:
        if (const std::optional<float> f = text_f32(item.as_string())) {
          out.push_back(*f);
          continue;
        }
        break;
      default: break;
    }
    // Reached for null, arrays, objects and strings that text_f32 refuses.
    throw model_format(key_text(key) + " contains a non-numeric entry");
  }
  return out;
}

// Range and integrality are tested on the double, so the bounds must be exact doubles, as the
// int32 and uint32 limits are. With [-1, I32_MAX], -1 passes while 1.5, -2 and NaN fail.
std::vector<std::int64_t> integer_column(const json::Value& object, std::string_view key, std::size_t expected,
                                         std::int64_t lo, std::int64_t hi) {
  const std::span<const json::Value> items = column(object, key, expected);
  std::vector<std::int64_t> out;
  out.reserve(items.size());
  const auto low = static_cast<double>(lo);
  const auto high = static_cast<double>(hi);
  for (const json::Value& item : items) {
    const std::optional<double> d = element_f64(item);
    if (!d) throw model_format(key_text(key) + " contains a non-numeric entry");
    if (!(*d >= low && *d <= high) || std::trunc(*d) != *d) {
      throw model_format(key_text(key) + " contains an invalid entry " + text::format_f64(*d));
    }
    out.push_back(static_cast<std::int64_t>(*d));
  }
  return out;
}

// U64 elements are copied exactly; other elements take the double route, so the string
// "9007199254740993" rounds to 9007199254740992.
std::vector<std::uint64_t> strict_nonnegative_integer_array(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return {};
  if (!member->is_array()) throw model_format(key_text(key) + " is not an array");
  const json::Array& items = member->as_array();
  std::vector<std::uint64_t> out;
  out.reserve(items.size());
  for (const json::Value& item : items) {
    if (item.kind() == json::Kind::U64) {
      out.push_back(item.as_u64());
      continue;
    }
    const std::optional<double> d = element_f64(item);
    if (!d) throw model_format(key_text(key) + " contains a non-numeric entry");
    if (!(*d >= 0.0 && *d <= TWO_POW_64) || std::trunc(*d) != *d) {
      throw model_format(key_text(key) + " contains an invalid integer " + text::format_f64(*d));
    }
    // Casting 2^64 itself would overflow, so that one value is clamped to the largest u64.
    out.push_back(*d == TWO_POW_64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*d));
  }
  return out;
}

}  // namespace velmarind::model::xgboost::parse
