#include "json/reader.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "error/error.h"

namespace velmarind::json {

namespace {

// Bytes inside a string that need a closer look: the quote, the backslash,
// control characters and the bytes of multi-byte sequences.
struct StringScanStops {
  bool c[256];
  constexpr StringScanStops() : c() {
    for (int i = 0; i < 256; ++i) c[i] = i < 0x20 || i >= 0x80 || i == '"' || i == '\\';
  }
};
constexpr StringScanStops STRING_SCAN_STOPS;

constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

constexpr std::uint64_t POW10_U64[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The value of eight digit values (0..9), one per byte, the first byte in
// memory the most significant.
std::uint64_t eight_digits(std::uint64_t x) noexcept {
  x = x * 10 + (x >> 8);
  x = (((x & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((x >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
      32;
  return x & 0xFFFFFFFFu;
}

// Reads the digits at p, adding them to `mantissa` (modulo 2^64); returns
// the position after them.
const char* read_digits(const char* p, const char* end, std::uint64_t& mantissa) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      x ^= 0x3030303030303030u;  // digits become 0..9
      const std::uint64_t non_digit =
          ((x & 0xF0F0F0F0F0F0F0F0u) | ((x & 0x0F0F0F0F0F0F0F0Fu) + 0x0606060606060606u)) & 0xF0F0F0F0F0F0F0F0u;
      if (non_digit == 0) {
        mantissa = mantissa * 100000000u + eight_digits(x);
        p += 8;
        continue;
      }
      const int n = std::countr_zero(non_digit) >> 3;
      if (n != 0) {
        // Shift the n digits to the end, with zeros in front.
        mantissa = mantissa * POW10_U64[n] + eight_digits(x << (8 * (8 - n)));
        p += n;
      }
      return p;
    }
  }
  while (p != end && is_digit(*p)) {
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  return p;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at p (p[0] >= 0x80), or 0.
std::size_t utf8_length(const char* p, const char* end) noexcept {
  const auto b0 = static_cast<unsigned char>(p[0]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  const auto b1 = static_cast<unsigned char>(p[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// When `d` (the f64 nearest to the decimal `text`) lies exactly halfway
// between two f32 values, the direction (+1 up, -1 down) in which the
// decimal itself rounds to f32; otherwise 0 (rounding `d` is exact enough).
std::int8_t f32_tie_break(double d, std::string_view text) noexcept {
  // An f32 midpoint has at most 25 significant bits: the low 28 bits of the
  // f64 significand are zero.
  if ((std::bit_cast<std::uint64_t>(d) & 0x0FFFFFFFu) != 0) return 0;
  const float f = static_cast<float>(d);
  if (static_cast<double>(f) == d) return 0;
  float lo, hi;
  if (static_cast<double>(f) < d) {
    lo = f;
    hi = std::nextafter(f, HUGE_VALF);
  } else {
    hi = f;
    lo = std::nextafter(f, -HUGE_VALF);
  }
  // The midpoint between FLT_MAX and the next power of two, where rounding
  // to f32 starts giving infinity.
  const double overflow_mid = static_cast<double>(FLT_MAX) + 0x1p103;
  double mid;
  if (std::isinf(hi)) {
    mid = overflow_mid;
  } else if (std::isinf(lo)) {
    mid = -overflow_mid;
  } else {
    mid = static_cast<double>(lo) / 2 + static_cast<double>(hi) / 2;  // exact
  }
  if (d != mid) return 0;
  const float r = f32_from_text(text);
  if (r == hi) return 1;
  if (r == lo) return -1;
  return 0;
}

// For a decimal (JSON number syntax) that a conversion found out of range:
// whether it is too large (rather than too small), judged by the decimal
// exponent of its first nonzero digit.
bool beyond_range(std::string_view text) noexcept {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  std::int64_t int_digits = 0;
  for (std::size_t j = i; j < text.size() && is_digit(text[j]); ++j) ++int_digits;
  std::int64_t digit_exp = int_digits - 1;  // decimal exponent of the next digit
  std::int64_t lead = 0;
  bool found = false;
  for (; i < text.size() && (is_digit(text[i]) || text[i] == '.'); ++i) {
    if (text[i] == '.') continue;
    if (!found && text[i] != '0') {
      found = true;
      lead = digit_exp;
    }
    --digit_exp;
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (neg_exp) exponent = -exponent;
  }
  return found && lead + exponent > 0;
}

std::uint32_t saturate_u32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

class Parser {
 public:
  Parser(std::string_view text, NonFinite non_finite)
      : p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()), non_finite_(non_finite) {}

  Value run();

 private:
  struct Frame {
    Position pos;
    std::size_t start;  // first scratch slot of this container
    bool object;
  };

  [[noreturn]] void fail_at(const char* at, const char* message) const {
    throw VelmarindError::json(JsonErrorInfo{message, line_, static_cast<std::uint64_t>(at - line_start_) + 1});
  }
  [[noreturn]] void fail_eof(const char* message) const {
    throw VelmarindError::json(JsonErrorInfo{message, line_, static_cast<std::uint64_t>(end_ - line_start_)});
  }
  Position pos_at(const char* at) const noexcept {
    return Position{saturate_u32(line_), saturate_u32(static_cast<std::uint64_t>(at - line_start_) + 1)};
  }

  void skip_ws() noexcept {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  bool parse_value(Value& out);
  void open(bool object);
  void begin_member();
  void close_container(Value& root);
  void parse_string(std::string& out);
  std::uint32_t parse_hex4();
  void parse_escape(std::string& out);
  void parse_number(Value& out);
  void parse_literal(Value& out);
  bool parse_non_finite(Value& out);

  const char* p_;
  const char* end_;
  std::uint64_t line_ = 1;
  const char* line_start_;
  std::vector<Frame> stack_;
  std::vector<Value> values_;    // elements of the open arrays
  std::vector<Member> members_;  // members of the open objects
  NonFinite non_finite_;
};

Value Parser::run() {
  Value root;
  skip_ws();
  bool need_value = true;
  for (;;) {
    if (need_value) {
      // Values are read straight into their place: the root, a new element
      // of the innermost array, or the pending member of the innermost
      // object. A container opened here is filled in when it closes.
      Value& slot = stack_.empty() ? root : stack_.back().object ? members_.back().second : values_.emplace_back();
      if (!parse_value(slot)) continue;  // a container opened: read its first value
    }
    if (stack_.empty()) {
      skip_ws();
      if (p_ != end_) fail_at(p_, "trailing characters");
      return root;
    }
    skip_ws();
    if (!stack_.back().object) {
      if (p_ == end_) fail_eof("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) fail_eof("EOF while parsing a value");
        if (*p_ == ']') fail_at(p_, "trailing comma");
        need_value = true;
        continue;
      }
      if (*p_ != ']') fail_at(p_, "expected `,` or `]`");
    } else {
      if (p_ == end_) fail_eof("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) fail_eof("EOF while parsing a value");
        if (*p_ == '}') fail_at(p_, "trailing comma");
        if (*p_ != '"') fail_at(p_, "key must be a string");
        begin_member();
        need_value = true;
        continue;
      }
      if (*p_ != '}') fail_at(p_, "expected `,` or `}`");
    }
    close_container(root);
    need_value = false;
  }
}

// Reads a value at p_ (whitespace skipped) into `out`, which is null.
// Returns false when it opened a container that has a first element to
// read, true when the value is complete.
bool Parser::parse_value(Value& out) {
  if (p_ == end_) fail_eof("EOF while parsing a value");
  const char* start = p_;
  switch (*p_) {
    case '[':
      open(false);
      if (p_ == end_) fail_eof("EOF while parsing a list");
      if (*p_ == ']') {
        close_container(out);
        return true;
      }
      return false;
    case '{':
      open(true);
      if (p_ == end_) fail_eof("EOF while parsing an object");
      if (*p_ == '}') {
        close_container(out);
        return true;
      }
      if (*p_ != '"') fail_at(p_, "key must be a string");
      begin_member();
      return false;
    case '"': {
      std::string s;
      ++p_;
      parse_string(s);
      out = Value::from_string(std::move(s));
      break;
    }
    case 't':
    case 'f':
    case 'n': parse_literal(out); break;
    case 'N':
    case 'I':
      if (!parse_non_finite(out)) fail_at(p_, "expected value");
      break;
    case '-':
      if (parse_non_finite(out)) break;
      [[fallthrough]];
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': parse_number(out); break;
    default: fail_at(p_, "expected value");
  }
  out.set_position(pos_at(start));
  return true;
}

void Parser::open(bool object) {
  if (stack_.size() >= MAX_DEPTH) fail_at(p_, "recursion limit exceeded");
  stack_.push_back(Frame{pos_at(p_), object ? members_.size() : values_.size(), object});
  ++p_;
  skip_ws();
}

// At the opening quote of a key: reads the key and the colon, and adds the
// member with a null value.
void Parser::begin_member() {
  std::string key;
  ++p_;
  parse_string(key);
  skip_ws();
  if (p_ == end_) fail_eof("EOF while parsing an object");
  if (*p_ != ':') fail_at(p_, "expected `:`");
  ++p_;
  skip_ws();
  members_.emplace_back(std::move(key), Value());
}

// At the closing bracket of the innermost container: moves its elements out
// of the scratch lists into the value's place (`root` for the outermost).
void Parser::close_container(Value& root) {
  const Frame f = stack_.back();
  stack_.pop_back();
  Value v;
  if (f.object) {
    Object o(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(f.start)),
             std::make_move_iterator(members_.end()));
    members_.resize(f.start);
    v = Value::from_object(std::move(o));
  } else {
    Array a(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(f.start)),
            std::make_move_iterator(values_.end()));
    values_.resize(f.start);
    v = Value::from_array(std::move(a));
  }
  v.set_position(f.pos);
  v.set_end_position(pos_at(p_));
  ++p_;
  Value& slot = stack_.empty() ? root : stack_.back().object ? members_.back().second : values_.back();
  slot = std::move(v);
}

// After the opening quote; leaves p_ after the closing quote.
void Parser::parse_string(std::string& out) {
  const char* run = p_;
  for (;;) {
    while (p_ != end_ && !STRING_SCAN_STOPS.c[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) fail_eof("EOF while parsing a string");
    const char c = *p_;
    if (c == '"') {
      out.append(run, p_);
      ++p_;
      return;
    }
    if (c == '\\') {
      out.append(run, p_);
      ++p_;
      parse_escape(out);
      run = p_;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    const std::size_t len = utf8_length(p_, end_);
    if (len == 0) fail_at(p_, "invalid unicode code point");
    p_ += len;
  }
}

std::uint32_t Parser::parse_hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) fail_eof("EOF while parsing a string");
    const int h = hex_value(*p_);
    if (h < 0) fail_at(p_, "invalid escape");
    v = (v << 4) | static_cast<std::uint32_t>(h);
    ++p_;
  }
  return v;
}

// After a backslash.
void Parser::parse_escape(std::string& out) {
  if (p_ == end_) fail_eof("EOF while parsing a string");
  const char c = *p_;
  switch (c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': {
      ++p_;
      std::uint32_t cp = parse_hex4();
      if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(p_ - 1, "lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p_ == end_) fail_eof("EOF while parsing a string");
        if (*p_ != '\\') fail_at(p_, "unexpected end of hex escape");
        ++p_;
        if (p_ == end_) fail_eof("EOF while parsing a string");
        if (*p_ != 'u') fail_at(p_, "unexpected end of hex escape");
        ++p_;
        const std::uint32_t lo = parse_hex4();
        if (lo < 0xDC00 || lo > 0xDFFF) fail_at(p_ - 1, "lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      append_utf8(out, cp);
      return;
    }
    default: fail_at(p_, "invalid escape");
  }
  ++p_;
}

void Parser::parse_literal(Value& out) {
  const char* word = *p_ == 't' ? "true" : *p_ == 'f' ? "false" : "null";
  for (const char* w = word; *w != '\0'; ++w) {
    if (p_ == end_) fail_eof("EOF while parsing a value");
    if (*p_ != *w) fail_at(p_, "expected ident");
    ++p_;
  }
  if (word[0] != 'n') out = Value(word[0] == 't');
}

// Under NonFinite::AsText, reads the token NaN, Infinity or -Infinity at p_
// as its text; otherwise consumes nothing and returns false.
bool Parser::parse_non_finite(Value& out) {
  if (non_finite_ != NonFinite::AsText) return false;
  static constexpr std::pair<std::string_view, std::string_view> TOKENS[] = {
      {"NaN", "NaN"}, {"Infinity", "inf"}, {"-Infinity", "-inf"}};
  const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
  for (const auto& [token, text] : TOKENS) {
    if (rest.starts_with(token)) {
      p_ += token.size();
      out = Value::from_string(std::string(text));
      return true;
    }
  }
  return false;
}

void Parser::parse_number(Value& out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) {
    ++p_;
    if (p_ == end_) fail_eof("EOF while parsing a value");
  }
  // The digits are summed into `mantissa` as they come (wrapping is
  // harmless); it is exact when at most 19 of them are significant.
  std::uint64_t mantissa = 0;
  std::int64_t significant = 0;
  bool int_zero = false;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) fail_at(p_, "invalid number");
    int_zero = true;
  } else if (is_digit(*p_)) {
    const char* first = p_;
    p_ = read_digits(p_, end_, mantissa);
    significant = p_ - first;
  } else {
    fail_at(p_, "invalid number");
  }
  bool is_float = false;
  std::int64_t frac_digits = 0;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) fail_eof("EOF while parsing a value");
    if (!is_digit(*p_)) fail_at(p_, "invalid number");
    const char* first = p_;
    p_ = read_digits(p_, end_, mantissa);
    frac_digits = p_ - first;
    if (int_zero) {
      while (first != p_ && *first == '0') ++first;  // leading zeros are not significant
    }
    significant += p_ - first;
  }
  std::int64_t exponent = 0;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool neg_exp = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) neg_exp = *p_++ == '-';
    if (p_ == end_) fail_eof("EOF while parsing a value");
    if (!is_digit(*p_)) fail_at(p_, "invalid number");
    do {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    } while (p_ != end_ && is_digit(*p_));
    if (neg_exp) exponent = -exponent;
  }
  const std::string_view text(start, static_cast<std::size_t>(p_ - start));

  if (!is_float) {
    if (significant <= 19) {
      if (!negative) {
        out = Value::from_u64(mantissa);
        return;
      }
      if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
        out = Value::from_i64(static_cast<std::int64_t>(0 - mantissa));
        return;
      }
      if (mantissa == 0) {
        out = Value::from_f64(-0.0);
        return;
      }
    } else if (significant == 20 && !negative) {
      // u64 when no overflow.
      std::uint64_t v = 0;
      bool overflow = false;
      for (const char* q = start; q != p_; ++q) {
        overflow |= __builtin_mul_overflow(v, std::uint64_t{10}, &v);
        overflow |= __builtin_add_overflow(v, static_cast<std::uint64_t>(*q - '0'), &v);
      }
      if (!overflow) {
        out = Value::from_u64(v);
        return;
      }
    }
  }

  double d;
#if FLT_EVAL_METHOD == 0
  // Both factors exact: one IEEE operation rounds correctly.
  const std::int64_t e10 = exponent - frac_digits;
  if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
    const double m = static_cast<double>(mantissa);
    d = e10 < 0 ? m / POW10[-e10] : m * POW10[e10];
    if (negative) d = -d;
  } else
#endif
  {
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      if (beyond_range(text)) fail_at(p_ - 1, "number out of range");
      d = negative ? -0.0 : 0.0;
    }
  }
  out = Value::from_f64(d);
  out.set_f32_tie_break(f32_tie_break(d, text));
}

}  // namespace

Value parse(std::string_view text) { return Parser(text, NonFinite::Refuse).run(); }

Value parse(std::string_view text, NonFinite non_finite) { return Parser(text, non_finite).run(); }

float f32_from_text(std::string_view text) noexcept {
  float f = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), f);
  if (res.ec != std::errc::result_out_of_range) return f;
  const bool negative = !text.empty() && text[0] == '-';
  if (beyond_range(text)) return negative ? -HUGE_VALF : HUGE_VALF;
  return negative ? -0.0f : 0.0f;
}

}  // namespace velmarind::json
