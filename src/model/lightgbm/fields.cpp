/*
 * Reads the numeric fields of a LightGBM text tree from a map of key to text. scalar parses one
 * trimmed number, array splits a value on ASCII white space and requires exactly the expected
 * count, required_array also requires the key, and counts turns non-negative integers into floats.
 * parse_number underlies all of them and accepts a piece only when it is read to its last byte.
 * Every failure goes through fail as a thrown Failure, naming the key in backticks and quoting at
 * most 64 bytes of the offending text.
 */
#include "model/lightgbm/fields.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

namespace velmarind::model::lightgbm {

namespace {

// The most bytes of stored text any error message quotes.
constexpr std::size_t QUOTE_LIMIT = 64;

// Vertical tab is not in this set, so it stays inside a piece and makes that piece fail to parse.
bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string quote_key(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  out.append(1, '`').append(key).append(1, '`');
  return out;
}

// Calls `piece` for every non-empty run between ASCII white space.
template <class F>
void for_each_piece(std::string_view s, F&& piece) {
  // Example: "  1 2\t3 " yields "1", "2" and "3"; an empty or all-space string yields nothing.
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) piece(s.substr(start, i - start));
  }
}

}  // namespace

void fail(std::string message) { throw Failure{std::move(message)}; }

std::string_view clip(std::string_view s) noexcept {
  if (s.size() <= QUOTE_LIMIT) return s;
  // Cutting at byte 64 could split a UTF-8 character; if s[64] is a continuation byte the cut
  // moves back to that character's lead byte. Example: a two-byte character at bytes 63 and 64
  // leaves 63 bytes.
  std::size_t cut = QUOTE_LIMIT;
  // Back off over continuation bytes (10xxxxxx) to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parse_number(std::string_view s) noexcept {
  // An empty piece is no number, for every type.
  if (s.empty()) return std::nullopt;
  T value{};
  std::from_chars_result r{};
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars takes no leading '+' or white space, so callers trim first; the general format
    // accepts both fixed and scientific forms.
    r = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  } else {
    // A minus sign on an unsigned type is refused before from_chars sees it.
    if (std::is_unsigned_v<T> && s.front() == '-') return std::nullopt;
    r = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  }
  // A floating-point piece beyond the range reads as an infinity of its
  // sign, as in LightGBM's own parser; an integer beyond its type fails.
  if (r.ec == std::errc::result_out_of_range && std::is_floating_point_v<T>) {
    const bool negative = s.front() == '-';
    const std::string_view digits = negative ? s.substr(1) : s;
    // from_chars leaves `value` unchanged on a range error: tell overflow
    // from underflow by the exponent's sign and the leading digits.
    const std::size_t e = digits.find_first_of("eE");
    // An exponent with a minus sign marks underflow. Example: "1e-400" gives 0, "-1e-400" gives
    // -0, "1e400" gives +infinity.
    const bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    // Even out of range, trailing text after the number still fails.
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    if (tiny) return negative ? -T(0) : T(0);
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

template std::optional<double> parse_number<double>(std::string_view) noexcept;
template std::optional<float> parse_number<float>(std::string_view) noexcept;
template std::optional<std::uint64_t> parse_number<std::uint64_t>(std::string_view) noexcept;
template std::optional<std::uint32_t> parse_number<std::uint32_t>(std::string_view) noexcept;
template std::optional<std::uint8_t> parse_number<std::uint8_t>(std::string_view) noexcept;
template std::optional<std::int64_t> parse_number<std::int64_t>(std::string_view) noexcept;

template <class T>
std::optional<T> scalar(const TreeFields& fields, std::string_view key) {
  // An absent key is not an error and gives none; a present but unreadable value fails, quoting
  // its untrimmed text.
  const auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  const std::optional<T> v = parse_number<T>(trim_ascii(it->second));
  if (!v) fail("invalid " + quote_key(key) + " value `" + std::string(clip(it->second)) + "`");
  return v;
}

template std::optional<std::uint64_t> scalar<std::uint64_t>(const TreeFields&, std::string_view);
template std::optional<std::uint8_t> scalar<std::uint8_t>(const TreeFields&, std::string_view);
template std::optional<double> scalar<double>(const TreeFields&, std::string_view);

template <class T>
std::optional<std::vector<T>> array(const TreeFields& fields, std::string_view key, std::size_t expected) {
  const auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  std::vector<T> out;
  // At most one piece per two bytes: a reservation the text itself bounds.
  out.reserve(std::min(expected, (it->second.size() + 1) / 2));
  std::size_t found = 0;
  for_each_piece(it->second, [&](std::string_view piece) {
    const std::optional<T> v = parse_number<T>(piece);
    if (!v) fail(quote_key(key) + " holds an invalid entry `" + std::string(clip(piece)) + "`");
    ++found;
    // Counting goes on past `expected` so the message reports the true number, while only the
    // first `expected` values are kept.
    if (found <= expected) out.push_back(*v);
  });
  if (found != expected) {
    fail(quote_key(key) + " has " + std::to_string(found) + " entries, expected " + std::to_string(expected));
  }
  return out;
}

template std::optional<std::vector<double>> array<double>(const TreeFields&, std::string_view, std::size_t);
template std::optional<std::vector<float>> array<float>(const TreeFields&, std::string_view, std::size_t);
template std::optional<std::vector<std::uint64_t>> array<std::uint64_t>(const TreeFields&, std::string_view,
                                                                        std::size_t);
template std::optional<std::vector<std::int64_t>> array<std::int64_t>(const TreeFields&, std::string_view,
                                                                      std::size_t);

template <class T>
std::vector<T> required_array(const TreeFields& fields, std::string_view key, std::size_t expected) {
  // Unlike array, an absent key here is an error.
  std::optional<std::vector<T>> v = array<T>(fields, key, expected);
  if (!v) fail("missing " + quote_key(key));
  return std::move(*v);
}

template std::vector<double> required_array<double>(const TreeFields&, std::string_view, std::size_t);
template std::vector<std::uint64_t> required_array<std::uint64_t>(const TreeFields&, std::string_view, std::size_t);
template std::vector<std::uint32_t> required_array<std::uint32_t>(const TreeFields&, std::string_view, std::size_t);
template std::vector<std::int64_t> required_array<std::int64_t>(const TreeFields&, std::string_view, std::size_t);

template std::optional<std::vector<std::uint32_t>> array<std::uint32_t>(const TreeFields&, std::string_view,
                                                                        std::size_t);

std::vector<float> counts(const TreeFields& fields, std::string_view key, std::size_t expected) {
  // A missing key means every count is 0, one per expected entry.
  const std::optional<std::vector<std::int64_t>> raw = array<std::int64_t>(fields, key, expected);
  if (!raw) return std::vector<float>(expected, 0.0f);
  std::vector<float> out;
  out.reserve(raw->size());
  for (std::int64_t c : *raw) {
    if (c < 0) fail(quote_key(key) + " holds a negative count");
    // Counts above 2^24 become the nearest float, so they may not be exact.
    out.push_back(static_cast<float>(c));
  }
  return out;
}

}  // namespace velmarind::model::lightgbm
