// The typed readers of LightGBM text values. A tree block, the header and
// the parameters section are maps from key to the raw text after the first
// `=` (slices of the model text; nothing is copied before conversion).
//
// A reader returns the value, none for an absent key, or a message (a
// `Failure`); the import wraps messages with the block number and the
// "LightGBM model: " prefix. Arrays are grown piece by piece while the text
// is read and compared with the expected count only afterwards, so a forged
// count never sizes an allocation beyond what the text holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarind::model::lightgbm {

// One tree block: tree key to raw value.
using TreeFields = std::map<std::string_view, std::string_view>;

// A message for the caller to wrap; thrown by the readers and the tree
// conversion, never escapes the import.
struct Failure {
  std::string message;
};

// `s` cut to at most its first 64 bytes at a UTF-8 character boundary, as
// messages quote lines, keys and values.
std::string_view clip(std::string_view s) noexcept;

// `s` without ASCII white space at either end.
std::string_view trim_ascii(std::string_view s) noexcept;

// One number parsed from all of `s`: integers as plain decimal integers of
// the type (a sign only for signed types), floating point correctly rounded
// straight to the type. None when `s` is not such a number.
template <class T>
std::optional<T> parse_number(std::string_view s) noexcept;

// `scalar`: the trimmed value as one number; "invalid `{}` value `{}`".
template <class T>
std::optional<T> scalar(const TreeFields& fields, std::string_view key);

// `array`: the value split on ASCII white space, each piece one number, the
// piece count equal to `expected`; "`{}` holds an invalid entry `{}`",
// "`{}` has {} entries, expected {}".
template <class T>
std::optional<std::vector<T>> array(const TreeFields& fields, std::string_view key, std::size_t expected);

// `required_array`: `array`, "missing `{}`" when the key is absent.
template <class T>
std::vector<T> required_array(const TreeFields& fields, std::string_view key, std::size_t expected);

// `counts`: i64 pieces, none negative ("`{}` holds a negative count"), as
// f32; `expected` zeros when the key is absent.
std::vector<float> counts(const TreeFields& fields, std::string_view key, std::size_t expected);

[[noreturn]] void fail(std::string message);

}  // namespace velmarind::model::lightgbm
