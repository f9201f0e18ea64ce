// The JSON writer.
//
// Numbers: u64 and i64 in plain decimal; f64 and f32 as the shortest decimal
// of their width in the document form of text/number.h ("1.0", "1e+16");
// NaN and the infinities as null. Strings escape `"`, `\`, and the control
// characters (`\b`, `\f`, `\n`, `\r`, `\t`, others as `\u00XX`); all other
// bytes, UTF-8 included, are written unchanged. Objects taken from a Value
// are written in their key-ordered, de-duplicated view.
//
// Pretty form: every member and element on its own line, indented by one
// unit per level; a member is the key, a colon, one space and the value;
// empty arrays and objects are "[]" and "{}"; the closing bracket sits on its
// own line at the enclosing level; no final line feed.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace velmarind::json {

std::string write(const Value& v);
std::string write_pretty(const Value& v, int indent = 2);

// Appends `s` as a JSON string literal (with its quotes).
void append_string(std::string& out, std::string_view s);

// A streaming writer: the caller opens and closes arrays and objects, gives
// keys and values in order, and takes the text at the end. The caller keeps
// the structure well-formed (a key before each member value, matching ends).
class Writer {
 public:
  static Writer compact() { return Writer(false, 0); }
  static Writer pretty(int indent = 2) { return Writer(true, indent < 0 ? 0 : indent); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void value(bool b);
  void value(double v);
  void value(float v);
  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void value(T v) {
    if constexpr (std::is_signed_v<T>) {
      value_i64(static_cast<std::int64_t>(v));
    } else {
      value_u64(static_cast<std::uint64_t>(v));
    }
  }
  void value_u64(std::uint64_t v);
  void value_i64(std::int64_t v);
  // A whole value tree (objects in their key-ordered view).
  void value(const Value& v);

  // Lists of numbers, element by element (non-finite elements as null).
  void array_f32(const float* data, std::size_t n);
  void array_f64(const double* data, std::size_t n);

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  Writer(bool pretty, int indent) : pretty_(pretty), indent_(indent) {}
  void before_value();
  void newline_indent(std::size_t depth);
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  std::vector<std::uint8_t> has_items_;  // per open container: whether it has an item yet
  bool pretty_;
  bool after_key_ = false;
  int indent_;
};

}  // namespace velmarind::json
