/*
 * Turns Value trees into typed results, throwing VelmarindError::json with the fixed wording on
 * any mismatch. describe and expected_list build the message pieces, error_at attaches a position,
 * and the noreturn helpers throw, so every reader either returns a checked value or does not
 * return. RecordReader walks one record: the constructor checks its kind and sizes one seen flag
 * per key, next hands out entries while advancing a shared cursor, and finish drains what next has
 * not yet given before checking for absent required keys, so callers loop on next and call finish
 * last.
 */
#include "json/record.h"

#include <limits>

#include "text/number.h"

namespace velmarind::json {

namespace {

std::string backticked(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('`');
  out.append(s);
  out.push_back('`');
  return out;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return "integer " + backticked(std::to_string(v.as_u64()));
    case Kind::I64: return "integer " + backticked(std::to_string(v.as_i64()));
    case Kind::F64: return "floating point " + backticked(text::format_float_debug_f64(v.as_f64()));
    case Kind::String: return "string " + text::quoted(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only if kind() holds none of the eight enumerators; it keeps every path returning a
  // string.
  return "null";
}

std::string expected_list(std::span<const std::string_view> words) {
  switch (words.size()) {
    case 0: return "nothing";
    case 1: return backticked(words[0]);
    case 2: return backticked(words[0]) + " or " + backticked(words[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0) out.append(", ");
        out.append(backticked(words[i]));
      }
      return out;
    }
  }
}

VelmarindError error_at(std::string message, Position pos) {
  return VelmarindError::json(JsonErrorInfo{std::move(message), pos.line, pos.line == 0 ? 0 : pos.column});
}

void invalid_type(const Value& got, std::string_view expected) {
  throw error_at("invalid type: " + describe(got) + ", expected " + std::string(expected), got.position());
}

void invalid_value(const Value& got, std::string_view expected) {
  throw error_at("invalid value: " + describe(got) + ", expected " + std::string(expected), got.position());
}

void invalid_length(std::size_t n, std::string_view expected, Position pos) {
  throw error_at("invalid length " + std::to_string(n) + ", expected " + std::string(expected), pos);
}

void unknown_variant(std::string_view name, std::span<const std::string_view> words, Position pos) {
  if (words.empty()) throw error_at("unknown variant " + backticked(name) + ", there are no variants", pos);
  throw error_at("unknown variant " + backticked(name) + ", expected " + expected_list(words), pos);
}

void unknown_field(std::string_view name, std::span<const std::string_view> words, Position pos) {
  if (words.empty()) throw error_at("unknown field " + backticked(name) + ", there are no fields", pos);
  throw error_at("unknown field " + backticked(name) + ", expected " + expected_list(words), pos);
}

void duplicate_field(std::string_view name, Position pos) {
  throw error_at("duplicate field " + backticked(name), pos);
}

void missing_field(std::string_view name, Position pos) {
  throw error_at("missing field " + backticked(name), pos);
}

void custom(std::string message, Position pos) { throw error_at(std::move(message), pos); }

double read_f64(const Value& v) {
  if (!v.is_number()) invalid_type(v, "f64");
  // Every number kind is accepted: a float width never refuses an integer, it only rounds it.
  return v.number_as_f64();
}

float read_f32(const Value& v) {
  if (!v.is_number()) invalid_type(v, "f32");
  return v.number_as_f32();
}

std::uint64_t read_u64(const Value& v) {
  if (v.kind() == Kind::U64) return v.as_u64();
  // An I64 is always negative, because from_i64 and the reader store non-negative integers as U64.
  // It is the right kind but out of range, hence an invalid value; floats and other kinds fall
  // through to an invalid type.
  if (v.kind() == Kind::I64) invalid_value(v, "u64");
  invalid_type(v, "u64");
}

std::uint32_t read_u32(const Value& v) {
  if (v.kind() == Kind::U64) {
    if (v.as_u64() > std::numeric_limits<std::uint32_t>::max()) invalid_value(v, "u32");
    return static_cast<std::uint32_t>(v.as_u64());
  }
  if (v.kind() == Kind::I64) invalid_value(v, "u32");
  invalid_type(v, "u32");
}

std::int64_t read_i64(const Value& v) {
  if (v.kind() == Kind::I64) return v.as_i64();
  if (v.kind() == Kind::U64) {
    // U64 values up to 9223372036854775807 convert; 9223372036854775808 and above are an invalid
    // value rather than wrapping to a negative number.
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      invalid_value(v, "i64");
    }
    return static_cast<std::int64_t>(v.as_u64());
  }
  invalid_type(v, "i64");
}

std::int32_t read_i32(const Value& v) {
  if (v.kind() == Kind::I64) {
    // Only the lower bound needs a check because an I64 is always negative: -2147483649 fails,
    // -2147483648 converts.
    if (v.as_i64() < std::numeric_limits<std::int32_t>::min()) invalid_value(v, "i32");
    return static_cast<std::int32_t>(v.as_i64());
  }
  if (v.kind() == Kind::U64) {
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      invalid_value(v, "i32");
    }
    return static_cast<std::int32_t>(v.as_u64());
  }
  invalid_type(v, "i32");
}

bool read_bool(const Value& v) {
  if (!v.is_bool()) invalid_type(v, "a boolean");
  return v.as_bool();
}

const std::string& read_string(const Value& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.as_string();
}

const Array& expect_array(const Value& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  return v.as_array();
}

std::size_t read_usize(const Value& v) {
  if (v.kind() == Kind::U64) {
    if (v.as_u64() > std::numeric_limits<std::size_t>::max()) invalid_value(v, "usize");
    return static_cast<std::size_t>(v.as_u64());
  }
  if (v.kind() == Kind::I64) invalid_value(v, "usize");
  invalid_type(v, "usize");
}

namespace {
template <class T, class ReadOne>
std::vector<T> read_array_of(const Value& v, ReadOne read_one) {
  const Array& a = expect_array(v);
  std::vector<T> out;
  out.reserve(a.size());
  for (const Value& x : a) out.push_back(read_one(x));
  return out;
}
}  // namespace

std::vector<std::uint32_t> read_u32_array(const Value& v) { return read_array_of<std::uint32_t>(v, read_u32); }
std::vector<float> read_f32_array(const Value& v) { return read_array_of<float>(v, read_f32); }
std::vector<double> read_f64_array(const Value& v) { return read_array_of<double>(v, read_f64); }

// name points into v, so it stays valid for the whole call. The loop returns the first index whose
// word matches byte for byte. An unknown name is reported at the position of v itself, not at the
// map member.
std::size_t read_variant(const Value& v, std::span<const std::string_view> words) {
  const std::string* name = nullptr;
  Position pos = v.position();
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) custom("expected value", pos);
    // This error points at the member's value: {"x": 1} gives "invalid type: integer `1`, expected
    // unit" at the 1.
    if (!o[0].second.is_null()) invalid_type(o[0].second, "unit");
    name = &o[0].first;
  } else {
    invalid_type(v, "string or map");
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == *name) return i;
  }
  unknown_variant(*name, words, pos);
}

RecordReader::RecordReader(const Value& v, std::string_view name, std::span<const Field> fields, Unknown unknown)
    : record_(&v), name_(name), fields_(fields), unknown_(unknown), seen_(fields.size(), 0) {
  if (!v.is_object() && !v.is_array()) invalid_type(v, "struct " + std::string(name));
}

// The array form hands out element i as key i. The object form scans forward from cursor_ to the
// next member with a known key. cursor_ advances before any check, so a throw leaves it past the
// offending member.
std::optional<RecordReader::Entry> RecordReader::next() {
  if (record_->is_array()) {
    const Array& a = record_->as_array();
    if (cursor_ >= a.size()) return std::nullopt;
    const std::size_t i = cursor_++;
    if (i >= fields_.size()) custom("trailing characters", a[i].position());
    seen_[i] = 1;
    return Entry{i, &a[i]};
  }
  const Object& o = record_->as_object();
  while (cursor_ < o.size()) {
    const Member& m = o[cursor_++];
    std::size_t index = fields_.size();
    for (std::size_t k = 0; k < fields_.size(); ++k) {
      if (fields_[k].key == m.first) {
        index = k;
        break;
      }
    }
    if (index == fields_.size()) {
      if (unknown_ == Unknown::Skip) continue;
      std::vector<std::string_view> keys;
      keys.reserve(fields_.size());
      for (const Field& f : fields_) keys.push_back(f.key);
      unknown_field(m.first, keys, m.second.position());
    }
    // Reported at the value of the second occurrence, the first point at which the repeat is
    // known.
    if (seen_[index] != 0) duplicate_field(m.first, m.second.position());
    seen_[index] = 1;
    return Entry{index, &m.second};
  }
  return std::nullopt;
}

void RecordReader::finish() {
  // Draining first means that an unknown, duplicate or trailing entry later in the record is
  // reported before any missing key, which keeps the first fault in document order.
  while (next()) {
  }
  if (record_->is_array()) {
    const Array& a = record_->as_array();
    if (a.size() > fields_.size()) custom("trailing characters", a[fields_.size()].position());
    // Only keys past the array's end can be absent. With keys a and b required and c optional in
    // struct Node, a two-element array passes, while [5] fails with "invalid length 1, expected
    // struct Node with 3 elements" at its closing bracket.
    for (std::size_t k = a.size(); k < fields_.size(); ++k) {
      if (fields_[k].required) {
        invalid_length(a.size(),
                       "struct " + std::string(name_) + " with " + std::to_string(fields_.size()) + " elements",
                       record_->end_position());
      }
    }
    return;
  }
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    // Keys are checked in list order, so the first absent required key is the one reported, at the
    // closing brace.
    if (fields_[k].required && seen_[k] == 0) missing_field(fields_[k].key, record_->end_position());
  }
}

}  // namespace velmarind::json
