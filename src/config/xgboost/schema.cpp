/*
 * Backs the key vocabulary declared in the header: a canonical key's index, alias-to-key mapping,
 * did-you-mean suggestions for unknown names, and Flat::is_set. A suggestion decodes the unknown
 * name into Unicode scalars and measures its Levenshtein distance to every key, alias and
 * XGBoost-only key. It offers the nearest one only when the distance is small for the name's
 * length. Compile-time checks over config/params.def require each part key's owner to be a setting
 * key.
 */
#include "config/xgboost/schema.h"

#include <algorithm>
#include <cstdint>

#include "error/error.h"

namespace velmarind::config::xgboost {

namespace {

// Every part belongs to a setting.
#define PLAIN_KEY(key, Type, initial)
// Collects only the setting keys, so the static_assert below fails to compile when a part key
// names an owner that is not among them.
#define SETTING_KEY(key, Form, member) #key,
#define PART_KEY(key, Form, owner)
constexpr auto SETTING_KEYS = std::to_array<std::string_view>({
#include "config/params.def"
});
#define PLAIN_KEY(key, Type, initial)
#define SETTING_KEY(key, Form, member)
#define PART_KEY(key, Form, owner) \
  static_assert(std::ranges::find(SETTING_KEYS, std::string_view(#owner)) != SETTING_KEYS.end());
#include "config/params.def"

// Every suggestion candidate in order: the keys, the aliases, the XGBoost
// keys that are not training parameters.
constexpr std::size_t CANDIDATE_COUNT = KEYS.size() + ALIASES.size() + XGBOOST_ONLY_KEYS.size();
// Concatenates keys, aliases and XGBoost-only keys at compile time into one fixed-size array.
constexpr std::array<std::string_view, CANDIDATE_COUNT> candidates() {
  std::array<std::string_view, CANDIDATE_COUNT> out{};
  std::size_t n = 0;
  for (std::string_view k : KEYS) out[n++] = k;
  for (const auto& a : ALIASES) out[n++] = a.first;
  for (std::string_view k : XGBOOST_ONLY_KEYS) out[n++] = k;
  return out;
}
constexpr std::array<std::string_view, CANDIDATE_COUNT> CANDIDATES = candidates();

// The Unicode scalar values of UTF-8 text; a byte that does not start a
// well-formed sequence counts as one symbol of its own.
std::vector<std::uint32_t> scalars(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    std::uint32_t cp = b;
    // Lead bytes C2–DF, E0–EF and F0–F4 start two-, three- and four-byte sequences; any other
    // byte, ASCII included, stays one symbol with its byte value.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07u;
    }
    // A sequence that runs past the end, or whose later bytes are not continuation bytes, is not
    // decoded.
    bool ok = len == 1 || i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0u) != 0x80u) ok = false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if (!ok) {
      // Only the lead byte is consumed, so the bytes after it are decoded afresh on the next turn.
      len = 1;
      cp = 0x110000u + b;  // outside the scalar range: never equal to a real character
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Levenshtein distance with one row of integers.
std::size_t distance(const std::vector<std::uint32_t>& a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diagonal holds the previous row's value at j-1, which the substitution step builds on.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // Each scalar of the name is compared with one byte of the candidate.
      const std::size_t substitute = diagonal + (a[i - 1] == static_cast<unsigned char>(b[j - 1]) ? 0 : 1);
      // Takes the cheapest of deletion, insertion and substitution; "etta" against "eta" ends at
      // 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::size_t> key_index(std::string_view key) noexcept {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (KEYS[i] == key) return i;
  }
  return std::nullopt;
}

std::optional<std::string_view> unknown_key(std::string_view name) {
  const std::vector<std::uint32_t> symbols = scalars(name);
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view candidate : CANDIDATES) {
    const std::size_t d = distance(symbols, candidate);
    // Ties go to the alphabetically smaller candidate, so the result does not depend on the order
    // of CANDIDATES.
    if (!best || d < best_distance || (d == best_distance && candidate < *best)) {
      best = candidate;
      best_distance = d;
    }
  }
  // The allowed distance is a third of the name's length in bytes, at least 1: "etta" (4 bytes)
  // allows 1, and a 9-byte name allows 3.
  const std::size_t limit = std::max<std::size_t>(name.size() / 3, 1);
  if (best && best_distance <= limit) return best;
  return std::nullopt;
}

std::string_view canonical_key(std::string_view name) {
  // Aliases are checked first, so an alias returns its canonical key directly from ALIASES.
  for (const auto& [alias, key] : ALIASES) {
    if (alias == name) return key;
  }
  if (name == "missing") {
    throw invalid_parameter("missing",
                            "belongs to the data, not the training parameters: set it when "
                            "constructing the DMatrix (`DMatrix::from_dense_with_missing`)");
  }
  // Returns the KEYS entry rather than name, so the result is static text not tied to the caller's
  // buffer.
  if (const std::optional<std::size_t> i = key_index(name)) return KEYS[*i];
  throw VelmarindError::unknown_name("parameter", std::string(name), unknown_key(name));
}

bool Flat::is_set(std::string_view key) const noexcept {
  const std::optional<std::size_t> i = key_index(key);
  if (!i) return false;
#define PLAIN_KEY(key, Type, initial) key.has_value(),
#define SETTING_KEY(key, Form, member) key.has_value(),
#define PART_KEY(key, Form, owner) key.has_value(),
  // Built in params.def order, so given[i] reports KEYS[i]; a Nullable read from null still holds
  // a value here and counts as set.
  const std::array<bool, KEYS.size()> given = {
#include "config/params.def"
  };
  return given[*i];
}

}  // namespace velmarind::config::xgboost
