/*
 * Converts between JSON values and UBJSON bytes. Decoder::document reads one top-level value with
 * an explicit stack of Frames, attaching each finished scalar or container to the frame beneath
 * it. It enforces json::MAX_DEPTH, counts bounded by the remaining bytes, UTF-8 strings and the
 * absence of trailing bytes; a repeated object key keeps its first value. Encoder::value writes
 * counted arrays, objects in sorted key order closed by '}', integers in a narrow signed type and
 * floats as F32 when exact. A TypedArrayChooser may write a member array as a typed array, with
 * push checking that each element fits.
 */
#include "model/ubjson.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "model/sections.h"
#include "text/number.h"

namespace velmarind::model::ubjson {

namespace {

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string hex_byte(std::uint8_t b) {
  static constexpr char digits[] = "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

// Big-endian payloads.
template <class U>
void put_be(std::vector<std::uint8_t>& out, U bits) {
  // Emits the most significant byte first, so a uint16 of 0x0102 becomes the bytes 01, 02.
  for (int shift = static_cast<int>(sizeof(U) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

// Reads the given bytes as one big-endian unsigned value; callers pass 1 to 8 bytes.
std::uint64_t get_be(std::span<const std::uint8_t> p) noexcept {
  std::uint64_t v = 0;
  for (std::uint8_t b : p) v = v << 8 | b;
  return v;
}

// The width of a typed-container element marker, 0 for markers that may not
// be typed.
std::size_t element_width(std::uint8_t m) noexcept {
  // Every marker not listed, including 'Z', 'T', 'F', 'S', 'H' and the container markers, returns
  // 0 and is refused by begin_container as a typed element.
  switch (m) {
    case 'C':
    case 'U':
    case 'i': return 1;
    case 'I': return 2;
    case 'd':
    case 'l': return 4;
    case 'D':
    case 'L': return 8;
    default: return 0;
  }
}

// JSON number syntax: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) noexcept {
  // Rejects forms such as "01", "1.", ".5" and "+1" before json::parse ever sees the text.
  std::size_t i = 0;
  const std::size_t n = s.size();
  const auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Whether binary32 holds `d` exactly; `f` is then that binary32.
bool f32_exact(double d, float& f) noexcept {
  if (std::isnan(d)) return false;
  // Finite values beyond the float range are refused before the cast, which would otherwise be
  // undefined behavior; infinities pass and convert exactly.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return false;
  }
  f = static_cast<float>(d);
  return static_cast<double>(f) == d;
}

// Exactly 2^64 as a double.
constexpr double TWO_POW_64 = 18446744073709551616.0;

// Integers that survive a round trip through the floating type F.
template <class F>
bool integer_exact(const json::Value& v, F& f) noexcept {
  if (v.kind() == json::Kind::U64) {
    f = static_cast<F>(v.as_u64());
    // A value that rounds up to 2^64, as UINT64_MAX does in float, has no uint64 counterpart, so
    // it is refused before the cast back.
    return static_cast<double>(f) < TWO_POW_64 && static_cast<std::uint64_t>(f) == v.as_u64();
  }
  // I64 holds a value >= -2^63, which every rounding keeps >= -2^63.
  f = static_cast<F>(v.as_i64());
  return static_cast<std::int64_t>(f) == v.as_i64();
}

// An integer value within [lo, hi].
bool integer_within(const json::Value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) noexcept {
  // Only the U64 and I64 kinds qualify, so an F64 value is refused. A U64 above hi is rejected
  // before its cast to int64.
  if (v.kind() == json::Kind::U64) {
    if (v.as_u64() > static_cast<std::uint64_t>(hi)) return false;
    out = static_cast<std::int64_t>(v.as_u64());
  } else if (v.kind() == json::Kind::I64) {
    out = v.as_i64();
  } else {
    return false;
  }
  return out >= lo && out <= hi;
}

VelmarindError encode_error(std::string message) { return model_format(std::move(message)); }

}  // namespace

char marker(ElementType t) noexcept {
  // Indexes this string by the enum's underlying value, so F32, F64, I8, U8, I16, I32 and I64 must
  // map in order to d, D, i, U, I, l and L.
  static constexpr char markers[] = "dDiUIlL";
  return markers[static_cast<std::size_t>(t)];
}

std::string_view debug_name(ElementType t) noexcept {
  switch (t) {
    case ElementType::F32: return "F32";
    case ElementType::F64: return "F64";
    case ElementType::I8: return "I8";
    case ElementType::U8: return "U8";
    case ElementType::I16: return "I16";
    case ElementType::I32: return "I32";
    case ElementType::I64: return "I64";
  }
  return "F32";
}

// Appends v's big-endian payload only when it fits t unchanged and otherwise returns false with
// out untouched. Float types take integers that round-trip through them. Integer types take only
// integer kinds within range, so 300 and -1 both fail U8.
bool push(ElementType t, const json::Value& v, std::vector<std::uint8_t>& out) {
  if (!v.is_number()) return false;
  const bool integer = v.is_integer();
  std::int64_t i = 0;
  switch (t) {
    case ElementType::F32: {
      float f = 0;
      if (!(integer ? integer_exact(v, f) : f32_exact(v.as_f64(), f))) return false;
      put_be(out, std::bit_cast<std::uint32_t>(f));
      return true;
    }
    case ElementType::F64: {
      // F64 takes any non-integer number as is; an integer must survive the round trip, so 2^53 +
      // 1 fails.
      double d = v.is_integer() ? 0.0 : v.as_f64();
      if (integer && !integer_exact(v, d)) return false;
      put_be(out, std::bit_cast<std::uint64_t>(d));
      return true;
    }
    case ElementType::I8:
      if (!integer_within(v, -128, 127, i)) return false;
      out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(i)));
      return true;
    case ElementType::U8:
      if (!integer_within(v, 0, 255, i)) return false;
      out.push_back(static_cast<std::uint8_t>(i));
      return true;
    case ElementType::I16:
      if (!integer_within(v, -32768, 32767, i)) return false;
      put_be(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(i)));
      return true;
    case ElementType::I32:
      if (!integer_within(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                          i)) {
        return false;
      }
      put_be(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(i)));
      return true;
    case ElementType::I64:
      if (!integer_within(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                          i)) {
        return false;
      }
      put_be(out, static_cast<std::uint64_t>(i));
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Decoding

// One open container. Keys of objects are checked for repeats by a scan
// while the object is small, then through a set of the keys seen.
struct Decoder::Frame {
  bool object = false;
  std::uint8_t element = 0;  // typed element marker; 0 when untyped
  // Counted frames end after left elements; uncounted ones end at their closing ']' or '}'.
  bool counted = false;
  std::uint64_t left = 0;  // elements or members still to read, when counted
  std::size_t depth = 0;
  json::Array items;
  json::Object members;
  std::unordered_set<std::string> keys;  // filled once `members` grows past SCAN_KEYS
  std::string key;                       // the key of the member being read
  bool drop = false;                     // that key was seen before

  static constexpr std::size_t SCAN_KEYS = 16;
  static constexpr std::size_t MAX_RESERVE = 1024;

  // Records `key` and tells whether it was seen before.
  bool repeated(const std::string& k) {
    // Below SCAN_KEYS members, a linear scan over members is used. The first call at or past that
    // size builds keys from all members, and from then on only the set is consulted.
    if (keys.empty() && members.size() < SCAN_KEYS) {
      for (const json::Member& m : members) {
        if (m.first == k) return true;
      }
      return false;
    }
    if (keys.empty()) {
      keys.reserve(members.size() * 2);
      for (const json::Member& m : members) keys.insert(m.first);
    }
    return !keys.insert(k).second;
  }

  void attach(json::Value v) {
    // Arrays take every value. Objects take the value under the pending key unless that key was a
    // repeat, so the first occurrence of a key wins.
    if (!object) {
      items.push_back(std::move(v));
    } else if (!drop) {
      members.emplace_back(std::move(key), std::move(v));
    }
  }
};

void Decoder::fail(std::string_view message) const {
  // The reported byte is pos_ at the moment of failure, after any marker or payload already
  // consumed.
  throw model_format(cat({"UBJSON at byte ", std::to_string(pos_), ": ", message}));
}

void Decoder::skip_noops() noexcept {
  while (pos_ < bytes_.size() && bytes_[pos_] == 'N') ++pos_;
}

std::uint8_t Decoder::next_marker() {
  if (pos_ == bytes_.size()) fail("unexpected end of input");
  return bytes_[pos_++];
}

std::span<const std::uint8_t> Decoder::take(std::size_t n) {
  // The check comes before any advance, so a short buffer fails instead of reading past its end.
  if (n > remaining()) {
    fail(cat({"needs ", std::to_string(n), " bytes, only ", std::to_string(remaining()), " remain"}));
  }
  const auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<std::int64_t> Decoder::integer(std::uint8_t m) {
  // 'U' is unsigned and the others are signed two's complement read big-endian, so 'I' with bytes
  // ff fe gives -2. Any other marker, 'C' included, yields nullopt for the caller to report.
  switch (m) {
    case 'i': return static_cast<std::int8_t>(take(1)[0]);
    case 'U': return take(1)[0];
    case 'I': return static_cast<std::int16_t>(static_cast<std::uint16_t>(get_be(take(2))));
    case 'l': return static_cast<std::int32_t>(static_cast<std::uint32_t>(get_be(take(4))));
    case 'L': return static_cast<std::int64_t>(get_be(take(8)));
    default: return std::nullopt;
  }
}

std::uint64_t Decoder::length() {
  // Any integer marker may carry a length, but the value must not be negative; 'i' followed by ff
  // is -1 and fails.
  const std::uint8_t m = next_marker();
  const std::optional<std::int64_t> n = integer(m);
  if (!n) fail(cat({"length must be an integer, found marker 0x", hex_byte(m)}));
  if (*n < 0) fail(cat({"negative length ", std::to_string(*n)}));
  return static_cast<std::uint64_t>(*n);
}

std::string Decoder::string() {
  const std::uint64_t n = length();
  const auto raw = take(static_cast<std::size_t>(n));
  if (const auto fault = utf8_fault(raw)) fail(cat({"string is not UTF-8: ", *fault}));
  return {reinterpret_cast<const char*>(raw.data()), raw.size()};
}

json::Value Decoder::floating(double v) {
  // JSON has no NaN or infinity. Under NonFinite::AsText they become the strings "NaN", "inf" and
  // "-inf"; otherwise decoding fails.
  if (!std::isfinite(v) && non_finite_ == json::NonFinite::AsText) {
    return json::Value::from_string(std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf");
  }
  if (!std::isfinite(v)) {
    fail(cat({"non-finite number ", text::format_f64(v), " has no JSON representation"}));
  }
  return json::Value::from_f64(v);
}

json::Value Decoder::scalar(std::uint8_t m) {
  switch (m) {
    case 'Z': return json::Value();
    case 'T': return json::Value(true);
    case 'F': return json::Value(false);
    case 'i':
    case 'U':
    case 'I':
    case 'l':
    case 'L': return json::Value::from_i64(*integer(m));
    // 'C' is returned as an unsigned number, not a string.
    case 'C': return json::Value::from_u64(take(1)[0]);
    case 'd': {
      const auto bits = static_cast<std::uint32_t>(get_be(take(4)));
      // A binary32 payload widens to double exactly before the finiteness check.
      return floating(static_cast<double>(std::bit_cast<float>(bits)));
    }
    case 'D': return floating(std::bit_cast<double>(get_be(take(8))));
    case 'H': {
      const std::string s = string();
      json::Value v;
      // 'H' text must match JSON number syntax and parse within the f64 range. Its source position
      // is reset, since it came from a separate parse.
      bool ok = is_json_number(s);
      if (ok) {
        try {
          v = json::parse(s);
        } catch (const VelmarindError&) {
          ok = false;  // beyond the f64 range
        }
      }
      if (!ok) fail(cat({"invalid high-precision number ", text::quoted(s)}));
      v.set_position({});
      return v;
    }
    case 'S': return json::Value::from_string(string());
    default: fail(cat({"unknown marker 0x", hex_byte(m)}));
  }
}

void Decoder::begin_container(bool object, std::size_t depth, std::vector<Frame>& stack) {
  // depth counts enclosing containers, so depths 0 through MAX_DEPTH - 1 are allowed.
  if (depth > json::MAX_DEPTH - 1) {
    fail(cat({"containers nest deeper than ", std::to_string(json::MAX_DEPTH)}));
  }
  std::uint8_t element = 0;
  if (pos_ < bytes_.size() && bytes_[pos_] == '$') {
    ++pos_;
    element = next_marker();
    if (element_width(element) == 0) {
      fail(cat({"unsupported typed-container element marker 0x", hex_byte(element)}));
    }
    // A '$' element type must be followed by a '#' count.
    if (pos_ == bytes_.size() || bytes_[pos_] != '#') fail("typed container without a `#` count");
  }
  bool counted = false;
  std::uint64_t count = 0;
  if (pos_ < bytes_.size() && bytes_[pos_] == '#') {
    ++pos_;
    counted = true;
    count = length();
    const std::size_t width = element != 0 ? element_width(element) : 1;
    // The count is refused when even one byte per element, or width bytes per typed element, would
    // overrun the input. A typed 'l' container of 10 needs 40 remaining bytes: 40 / 4 = 10 passes
    // and 39 / 4 = 9 fails.
    if (count > remaining() / width) {
      fail(
          cat({"count ", std::to_string(count), " exceeds the ", std::to_string(remaining()), " remaining bytes"}));
    }
  }
  Frame& f = stack.emplace_back();
  f.object = object;
  f.element = element;
  f.counted = counted;
  f.left = count;
  f.depth = depth;
  // A typed container's count is exact: its elements are payloads of a
  // fixed width in the bytes just checked. An untyped one's elements may
  // nest and share those bytes with enclosing containers, so its storage
  // grows with the elements actually read.
  const std::size_t reserve =
      static_cast<std::size_t>(element != 0 ? count : std::min<std::uint64_t>(count, Frame::MAX_RESERVE));
  if (object) {
    f.members.reserve(reserve);
  } else {
    f.items.reserve(reserve);
  }
}

std::optional<json::Value> Decoder::begin_value(std::uint8_t m, std::size_t depth, std::vector<Frame>& stack) {
  // A container becomes a new frame and yields nothing; a scalar is returned for the caller to
  // attach.
  if (m == '[' || m == '{') {
    begin_container(m == '{', depth, stack);
    return std::nullopt;
  }
  return scalar(m);
}

// Each loop pass reads one element or member of the top frame, or finishes that frame. A counted
// frame's left is decremented before the read, so a count of 0 finishes at once. A typed frame
// reads no markers, since its element marker stands for each value's. An object member first reads
// its key as a length and bytes with no 'S' marker. A finished container is attached to its parent
// or becomes the result.
json::Value Decoder::document() {
  skip_noops();
  const std::uint8_t first = next_marker();
  std::vector<Frame> stack;
  // A bare scalar at the top level leaves the stack empty, so the loop never runs.
  std::optional<json::Value> result = begin_value(first, 0, stack);
  while (!stack.empty()) {
    Frame& f = stack.back();
    bool end = false;
    std::uint8_t m = 0;
    if (f.counted) {
      end = f.left == 0;
      if (!end) --f.left;
    }
    if (!end && !f.object) {
      if (f.element != 0) {
        m = f.element;
      } else {
        skip_noops();
        // Only uncounted containers consume a closing ']'; counted ones read no terminator.
        if (!f.counted && pos_ < bytes_.size() && bytes_[pos_] == ']') {
          ++pos_;
          end = true;
        } else {
          m = next_marker();
        }
      }
    } else if (!end) {
      skip_noops();
      if (!f.counted && pos_ < bytes_.size() && bytes_[pos_] == '}') {
        ++pos_;
        end = true;
      } else {
        f.key = string();
        f.drop = f.repeated(f.key);
        if (f.element != 0) {
          m = f.element;
        } else {
          skip_noops();
          m = next_marker();
        }
      }
    }
    if (end) {
      json::Value done =
          f.object ? json::Value::from_object(std::move(f.members)) : json::Value::from_array(std::move(f.items));
      stack.pop_back();
      if (stack.empty()) {
        result = std::move(done);
      } else {
        stack.back().attach(std::move(done));
      }
      continue;
    }
    // `f` may move when a nested container is pushed: nothing uses it after.
    std::optional<json::Value> v = begin_value(m, f.depth + 1, stack);
    if (v) stack.back().attach(std::move(*v));
  }
  // No-ops may follow the top-level value; any other byte fails.
  skip_noops();
  if (pos_ != bytes_.size()) fail("trailing bytes after the top-level value");
  return std::move(*result);
}

json::Value decode(std::span<const std::uint8_t> bytes, json::NonFinite non_finite) {
  return Decoder(bytes, non_finite).document();
}

// ---------------------------------------------------------------------------
// Encoding

void Encoder::length(std::uint64_t n) {
  // Every length uses the 8-byte 'L' form, whatever its size.
  out_.push_back('L');
  put_be(out_, n);
}

void Encoder::scalar(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: out_.push_back('Z'); return;
    case json::Kind::Bool: out_.push_back(v.as_bool() ? 'T' : 'F'); return;
    case json::Kind::U64:
    case json::Kind::I64: {
      // U64 values above INT64_MAX have no signed marker and fail.
      if (v.kind() == json::Kind::U64 && v.as_u64() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw encode_error(cat({"UBJSON: integer ", std::to_string(v.as_u64()), " exceeds the int64 range"}));
      }
      const std::int64_t i = v.kind() == json::Kind::U64 ? static_cast<std::int64_t>(v.as_u64()) : v.as_i64();
      ElementType t = ElementType::I64;
      // Picks the narrowest of I8, I16 and I32 whose range, trimmed by one value at each end,
      // holds i; otherwise I64. So 127 and -128 are written as I16.
      if (i >= -127 && i <= 126) {
        t = ElementType::I8;
      } else if (i >= -32767 && i <= 32766) {
        t = ElementType::I16;
      } else if (i >= -2147483647 && i <= 2147483646) {
        t = ElementType::I32;
      }
      out_.push_back(static_cast<std::uint8_t>(marker(t)));
      if (!push(t, v, out_)) throw encode_error(cat({"UBJSON: unrepresentable number ", json::write(v)}));
      return;
    }
    case json::Kind::F64: {
      float f = 0;
      // A double that binary32 holds exactly is written as 'd' with 4 bytes, otherwise as 'D'; 0.5
      // becomes 'd' and 0.1 becomes 'D'.
      const ElementType t = f32_exact(v.as_f64(), f) ? ElementType::F32 : ElementType::F64;
      out_.push_back(static_cast<std::uint8_t>(marker(t)));
      if (!push(t, v, out_)) throw encode_error(cat({"UBJSON: unrepresentable number ", json::write(v)}));
      return;
    }
    case json::Kind::String: {
      const std::string& s = v.as_string();
      out_.push_back('S');
      length(s.size());
      out_.insert(out_.end(), s.begin(), s.end());
      return;
    }
    // Containers write nothing here; value() opens them.
    case json::Kind::Array:
    case json::Kind::Object: break;
  }
}

// Writes '[', '$', the marker and a '#' count, then bare payloads with no per-element markers and
// no closing ']'. An element that does not fit throws, naming the key and index.
void Encoder::typed_array(std::string_view key, const json::Array& items, ElementType t) {
  out_.push_back('[');
  out_.push_back('$');
  out_.push_back(static_cast<std::uint8_t>(marker(t)));
  out_.push_back('#');
  length(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!push(t, items[i], out_)) {
      throw encode_error(cat({"UBJSON: `", key, "[", std::to_string(i), "]` = ", json::write(items[i]),
                              " does not fit a ", debug_name(t), " typed array"}));
    }
  }
}

// Walks root depth-first with an explicit stack. Arrays are always counted and so get no ']';
// objects are uncounted and closed with '}'. Keys are written as bare length-prefixed bytes in
// sorted_members order.
void Encoder::value(const json::Value& root) {
  struct Open {
    const json::Value* v;
    std::size_t next;
    std::vector<const json::Member*> members;  // objects: the key-ordered view
  };
  std::vector<Open> stack;
  const auto open = [&](const json::Value& v) {
    if (v.is_array()) {
      out_.push_back('[');
      out_.push_back('#');
      length(v.as_array().size());
      stack.push_back(Open{&v, 0, {}});
    } else if (v.is_object()) {
      out_.push_back('{');
      stack.push_back(Open{&v, 0, v.sorted_members()});
    } else {
      scalar(v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.v->is_array()) {
      const json::Array& items = top.v->as_array();
      if (top.next == items.size()) {
        stack.pop_back();
        continue;
      }
      open(items[top.next++]);  // may move `top`: last use
      continue;
    }
    if (top.next == top.members.size()) {
      out_.push_back('}');
      stack.pop_back();
      continue;
    }
    const json::Member& m = *top.members[top.next++];
    length(m.first.size());
    out_.insert(out_.end(), m.first.begin(), m.first.end());
    // A null chooser pointer or an empty chooser skips typing. The chooser sees the key and the
    // enclosing object, and only a returned type replaces the generic encoding; the array's
    // elements are then not walked.
    if (m.second.is_array() && chooser_ != nullptr && *chooser_) {
      if (const std::optional<ElementType> t = (*chooser_)(m.first, *top.v)) {
        typed_array(m.first, m.second.as_array(), *t);
        continue;
      }
    }
    open(m.second);  // may move `top`: last use
  }
}

// One-shot encoding: the bytes built by a fresh Encoder are moved out to the caller.
std::vector<std::uint8_t> encode(const json::Value& v, const TypedArrayChooser* chooser) {
  Encoder e(chooser);
  e.value(v);
  return e.take();
}

}  // namespace velmarind::model::ubjson
