// Typed reading of JSON values: the messages of this file reach users
// unchanged, so their wording is fixed:
//
//   invalid type: {what was given}, expected {expected}
//   invalid value: {what was given}, expected {expected}
//   invalid length {n}, expected {expected}
//   unknown variant `{name}`, expected {list}
//   unknown field `{name}`, expected {list}
//   duplicate field `{name}`
//   missing field `{name}`
//
// Every error is VelmarindError::json carrying the position of the value at
// fault (a value built in code has none, and its errors show no position).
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

namespace velmarind::json {

// "null", "boolean `true`", "integer `5`", "floating point `1.0`" (integral
// floats with ".0"), "string \"abc\"" (a quoted literal), "sequence", "map".
std::string describe(const Value& v);

// "`a`"; "`a` or `b`"; "one of `a`, `b`, `c`"; "nothing" for no words.
std::string expected_list(std::span<const std::string_view> words);

VelmarindError error_at(std::string message, Position pos);

[[noreturn]] void invalid_type(const Value& got, std::string_view expected);
[[noreturn]] void invalid_value(const Value& got, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t n, std::string_view expected, Position pos);
// With no words: "unknown variant `x`, there are no variants" (and "... there
// are no fields").
[[noreturn]] void unknown_variant(std::string_view name, std::span<const std::string_view> words, Position pos);
[[noreturn]] void unknown_field(std::string_view name, std::span<const std::string_view> words, Position pos);
[[noreturn]] void duplicate_field(std::string_view name, Position pos);
[[noreturn]] void missing_field(std::string_view name, Position pos);
[[noreturn]] void custom(std::string message, Position pos);

// Scalar readers. Numbers: any number for the float widths ("f64", "f32";
// f32 rounded once from the decimal, see value.h); integers only for the
// integer widths, where a float or any other kind is an invalid type and an
// integer outside the width (negative ones for unsigned widths) an invalid
// value ("u64", "u32", "i64", "i32").
double read_f64(const Value& v);
float read_f32(const Value& v);
std::uint64_t read_u64(const Value& v);
std::uint32_t read_u32(const Value& v);
std::int64_t read_i64(const Value& v);
std::int32_t read_i32(const Value& v);
bool read_bool(const Value& v);                  // "a boolean"
const std::string& read_string(const Value& v);  // "a string"
const Array& expect_array(const Value& v);       // "a sequence"
// An unsigned integer as a size ("usize").
std::size_t read_usize(const Value& v);
// Sequences of numbers, each element read as above.
std::vector<std::uint32_t> read_u32_array(const Value& v);
std::vector<float> read_f32_array(const Value& v);
std::vector<double> read_f64_array(const Value& v);

// An enumeration word: a string naming one of `words` exactly, or a map whose
// only member has the word as key and null as value. Returns the word's
// index. Unknown names: "unknown variant"; a one-member map with another
// value: invalid type expecting "unit"; other maps: "expected value"; other
// kinds: invalid type expecting "string or map".
std::size_t read_variant(const Value& v, std::span<const std::string_view> words);

// One key of a record.
struct Field {
  std::string_view key;
  bool required = true;
};

// Reads a record: an object with known keys, or the same values given as an
// array in key order.
//
//   RecordReader r(value, "Node", NODE_FIELDS);
//   while (auto m = r.next()) { switch (m->index) { ... } }
//   r.finish();
//
// Object form: `next` gives the members with known keys in document order;
// a member with an unknown key is skipped, or refused with "unknown field"
// when asked; a key given twice fails at its second occurrence with
// "duplicate field". `finish` fails with "missing field" for the first
// required key (in key order) that did not occur, at the closing brace.
// Array form: element i is given as key i; elements beyond the keys fail
// with "trailing characters"; `finish` fails with "invalid length {n},
// expected struct {Name} with {k} elements" when the array ends before a
// required key. Any other kind is an invalid type expecting "struct {Name}".
class RecordReader {
 public:
  enum class Unknown { Skip, Refuse };
  struct Entry {
    std::size_t index;
    const Value* value;
  };

  RecordReader(const Value& v, std::string_view name, std::span<const Field> fields,
               Unknown unknown = Unknown::Skip);

  std::optional<Entry> next();
  void finish();
  // Whether key `index` occurred so far.
  bool seen(std::size_t index) const noexcept { return seen_[index] != 0; }
  bool is_array_form() const noexcept { return record_->is_array(); }

 private:
  const Value* record_;
  std::string_view name_;
  std::span<const Field> fields_;
  Unknown unknown_;
  std::size_t cursor_ = 0;
  std::vector<std::uint8_t> seen_;
};

}  // namespace velmarind::json
