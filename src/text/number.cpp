/*
 * Turns floats and strings into display text. Numbers go through std::to_chars to get their
 * shortest round-trip digits and decimal exponent. Those are then written out positionally for
 * messages, or for JSON either positionally or in exponent form, depending on an exponent window
 * set separately for double and float. quoted wraps text in double quotes, escaping quotes,
 * backslashes and control characters, and marks bytes that are not valid UTF-8 as hex. trim_space
 * strips ASCII white space and a set of UTF-8 encoded Unicode spaces from both ends.
 */
#include "text/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace velmarind::text {

namespace {

// The shortest round-trip digits of a finite value: the significant digits
// without sign or point, and the decimal exponent of the first of them.
struct Digits {
  bool negative = false;
  // A shortest round-trip double needs at most 17 digits, so 32 leaves room.
  char digits[32];
  int count = 0;
  int exponent = 0;
};

template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest digits that
  // read back to the same value of the argument's width.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  const char* end = res.ptr;
  if (p < end && *p == '-') {
    d.negative = true;
    ++p;
  }
  // The digits are copied without the point. For example, "1.2345e+03" gives digits 12345, count 5
  // and exponent 3.
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.count++] = *p;
    ++p;
  }
  if (p < end) ++p;  // 'e'
  bool neg_exp = false;
  if (p < end && (*p == '+' || *p == '-')) neg_exp = *p++ == '-';
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  d.exponent = neg_exp ? -e : e;
  return d;
}

// Positional notation; `point_zero` adds ".0" to integral values.
void append_positional(std::string& out, const Digits& d, bool point_zero) {
  if (d.negative) out.push_back('-');
  const int n = d.count;
  const int e = d.exponent;
  // For example, digits 25 with exponent -3 give "0.0025".
  if (e < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(n));
    return;
  }
  // For example, digits 12 with exponent 3 give "1200", or "1200.0" with point_zero. Zero reads as
  // digits 0 with exponent 0 and gives "0".
  if (n <= e + 1) {
    out.append(d.digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    if (point_zero) out.append(".0");
    return;
  }
  // For example, digits 12345 with exponent 3 give "1234.5".
  out.append(d.digits, static_cast<std::size_t>(e + 1));
  out.push_back('.');
  out.append(d.digits + e + 1, static_cast<std::size_t>(n - e - 1));
}

void append_exponent_form(std::string& out, const Digits& d) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  char buf[8];
  // The exponent is written with no leading zeros. For example, 1.5e-7 becomes "1.5e-7", not
  // to_chars' "1.5e-07".
  auto res = std::to_chars(buf, buf + sizeof buf, d.exponent < 0 ? -d.exponent : d.exponent);
  out.append(buf, res.ptr);
}

template <class F>
std::string message_form(F v, bool point_zero) {
  // NaN and infinity are handled first because to_chars would write letters that the digit parser
  // cannot read.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  append_positional(out, shortest_digits(v), point_zero);
  return out;
}

template <class F>
void append_json_form(std::string& out, F v, int min_exp, int max_exp) {
  const Digits d = shortest_digits(v);
  // Exponents inside [min_exp, max_exp] are written positionally. With the double window of -5 to
  // 15, 1e-5 becomes "0.00001" while 1e-6 becomes "1e-6".
  if (d.exponent >= min_exp && d.exponent <= max_exp) {
    append_positional(out, d, true);
  } else {
    append_exponent_form(out, d);
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence_length(std::string_view s) {
  // Reads s[0], so s must be non-empty; quoted only passes a suffix starting at a valid index.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  // Lead bytes C0 and C1 could only start overlong two-byte forms, so they are rejected.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // This rejects overlong three- and four-byte forms, UTF-16 surrogates and code points above
  // U+10FFFF. For example, E0 80 80 decodes to 0 and is rejected.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

void append_hex_escape(std::string& out, const char* prefix, unsigned value) {
  static const char hex[] = "0123456789abcdef";
  out.append(prefix);
  if (value >= 16) out.push_back(hex[value >> 4]);
  out.push_back(hex[value & 15]);
  out.push_back('}');
}

}  // namespace

std::string format_f64(double v) { return message_form(v, false); }
std::string format_f32(float v) { return message_form(v, false); }
std::string format_float_debug_f64(double v) { return message_form(v, true); }
std::string format_float_debug_f32(float v) { return message_form(v, true); }

void append_json_number_f64(std::string& out, double v) { append_json_form(out, v, -5, 15); }
void append_json_number_f32(std::string& out, float v) { append_json_form(out, v, -6, 12); }

std::string json_number_f64(double v) {
  std::string out;
  append_json_number_f64(out, v);
  return out;
}

std::string json_number_f32(float v) {
  std::string out;
  append_json_number_f32(out, v);
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        ++i;
        continue;
      case '\\':
        out.append("\\\\");
        ++i;
        continue;
      case '\n':
        out.append("\\n");
        ++i;
        continue;
      case '\r':
        out.append("\\r");
        ++i;
        continue;
      case '\t':
        out.append("\\t");
        ++i;
        continue;
      // NUL gets its own short escape before the general control-character case below.
      case '\0':
        out.append("\\0");
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, "\\u{", c);
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s.substr(i));
    // Each byte that does not start a valid sequence is escaped alone, and scanning resumes at the
    // next byte.
    if (len == 0) {
      append_hex_escape(out, "\\x{", c);
      ++i;
      continue;
    }
    out.append(s.data() + i, len);
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {

// The length of the white-space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // ASCII space and the controls 0x09 to 0x0D, that is tab through carriage return.
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) noexcept {
  // The last one, two and three bytes are tried in turn. A suffix counts only if leading_space
  // consumes all of it. For example, "a" followed by C2 A0 fails at length 1 and matches at length
  // 2.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (leading_space(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

// Each loop removes one space character per step until none is left at that end, so the result is
// a view into the same storage as s.
std::string_view trim_space(std::string_view s) noexcept {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace velmarind::text
