// Lenient readers of the values of XGBoost learner documents. XGBoost keeps
// many numbers as strings and some flags as booleans, so one number may
// arrive as a JSON number, a numeric string or true/false. Every failure is
// VelmarindError::ModelFormat; a double in a message is printed in its
// shortest positional form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "json/value.h"

namespace velmarind::model::xgboost::parse {

// Text numbers: an optional sign, then a decimal with optional fraction and
// exponent (either case), or "inf", "infinity", "nan" in any case. Nothing
// else, no blanks. Beyond the range the value is an infinity, below it a
// zero, of its sign.
std::optional<double> text_f64(std::string_view s) noexcept;
// As `text_f64`, rounded once, directly to the nearest f32.
std::optional<float> text_f32(std::string_view s) noexcept;

// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s) noexcept;

// The value as compact JSON text, as messages show it.
std::string compact(const json::Value& v);

// true/false as 1/0, any number, or a string that parses as a double; none
// for null, arrays, objects and other strings.
std::optional<double> scalar_f64(const json::Value& v) noexcept;

// An unsigned integer number of any size; a string of decimal digits with
// at most one leading `+` that fits 64 bits; true/false; any other number or
// numeric string whose value is integral and within [0, 2^53].
std::optional<std::uint64_t> scalar_count(const json::Value& v) noexcept;

// The member `key` of `object` read by `scalar_count`; `fallback` when the
// key is absent or `object` is not an object. A refused member fails with
// "invalid `{key}` {member}".
std::uint64_t count_param(const json::Value& object, std::string_view key, std::uint64_t fallback);

// The elements of the array member `key`: "missing `{key}`" when absent (or
// `object` is not an object), "`{key}` is not an array", and with an
// expected length "`{key}` has {n} entries, not {expected}".
std::span<const json::Value> column(const json::Value& object, std::string_view key,
                                    std::optional<std::size_t> expected);

// `column`, each element (true/false, a number, or a numeric string, so NaN
// and the infinities pass) rounded to the nearest f32; any other element
// fails with "`{key}` contains a non-numeric entry".
std::vector<float> float_column(const json::Value& object, std::string_view key,
                                std::optional<std::size_t> expected);

// `column` of exactly `expected` elements, each read as a double as in
// `float_column` that must be integral and within [lo, hi], else "`{key}`
// contains an invalid entry {value}".
std::vector<std::int64_t> integer_column(const json::Value& object, std::string_view key, std::size_t expected,
                                         std::int64_t lo, std::int64_t hi);

// The member `key` as unsigned integers: empty when the key is absent (or
// `object` is not an object); "`{key}` is not an array"; elements as in
// `float_column` ("`{key}` contains a non-numeric entry"), each finite, not
// negative (minus zero passes), integral and not above 2^64 (which reads as
// 2^64 - 1), else "`{key}` contains an invalid integer {value}". Integer
// numbers are taken exactly.
std::vector<std::uint64_t> strict_nonnegative_integer_array(const json::Value& object, std::string_view key);

}  // namespace velmarind::model::xgboost::parse
