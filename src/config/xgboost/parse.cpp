/*
 * Turns a caller's flat parameter mapping into validated TrainingParams. First, normalize rewrites
 * shorthand values to their list forms: a single metric, a single alpha, monotone constraints as
 * text or integers, and interaction constraints as JSON text. Then flat_from finds each key's
 * index and calls the matching reader in FIELD_READERS, which fills that key's optional field of
 * Flat. params_from_flat_map runs each key alone through both steps so errors name that key, and
 * refuses a key given twice through an alias. It then reads the gathered map, builds the
 * configuration and validates it. FIELD_READERS and KEYS both expand config/params.def, so a key's
 * index selects its reader.
 */
#include "config/xgboost/parse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string>
#include <utility>

#include "error/error.h"
#include "error/invariant.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "text/number.h"

namespace velmarind::config::xgboost {

namespace {

using json::Value;

// ---------------------------------------------------------------------------
// Shorthand forms.

// A signed decimal integer: an optional sign, then digits only.
std::optional<std::int64_t> read_i64_text(std::string_view s) {
  // A single leading '+' is dropped because std::from_chars accepts '-' but not '+'; for example
  // "+1" reads as 1.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A second '+' is refused, so "++1" does not pass as "+1"; empty text and a lone "+" are refused
  // too.
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v, 10);
  // Leftover characters fail the read, so "1x" or "1 " is refused rather than read as 1.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Monotone entries -1, 0 and 1 as their words; strings stay as they are.
Value monotone_words(json::Array entries) {
  for (Value& entry : entries) {
    if (entry.is_string()) continue;
    if (entry.is_integer()) {
      // Only an I64 entry can match -1; any other integer kind is read as unsigned, where 0
      // becomes "none" and 1 "increasing".
      const bool negative = entry.kind() == json::Kind::I64;
      if (negative && entry.as_i64() == -1) {
        entry = Value::from_string("decreasing");
        continue;
      }
      if (!negative && entry.as_u64() <= 1) {
        entry = Value::from_string(entry.as_u64() == 0 ? "none" : "increasing");
        continue;
      }
    }
    // Anything else, such as 2, 1.0, true or null, is refused with its JSON text in the message.
    throw invalid_parameter("monotone_constraints", "entries must be -1, 0 or 1, got " + json::write(entry));
  }
  return Value::from_array(std::move(entries));
}

// "(1,-1,0)" and the like: comma-separated integers, optionally in
// parentheses.
Value monotone_from_text(const std::string& given) {
  // Spaces are trimmed first, then every leading '(' and trailing ')' is stripped, so "((1,0))"
  // and "1,0" read alike.
  std::string_view s = text::trim_space(given);
  while (!s.empty() && s.front() == '(') s.remove_prefix(1);
  while (!s.empty() && s.back() == ')') s.remove_suffix(1);
  json::Array entries;
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view piece = text::trim_space(s.substr(0, comma));
    // Empty pieces are skipped: "1,,0" gives two entries and "()" gives an empty list.
    if (!piece.empty()) {
      // Each piece must be a whole integer; a value like 2 passes here and is refused by
      // monotone_words, while "(1,-1,0)" becomes ["increasing","decreasing","none"].
      const std::optional<std::int64_t> v = read_i64_text(piece);
      if (!v) {
        throw invalid_parameter("monotone_constraints",
                                "bad entry `" + std::string(piece) + "` in " + text::quoted(given));
      }
      entries.push_back(Value::from_i64(*v));
    }
    if (comma == std::string_view::npos) break;
    // Drops the piece and its comma; the last piece, with no comma after it, ends the loop at the
    // break above.
    s.remove_prefix(comma + 1);
  }
  return monotone_words(std::move(entries));
}

// ---------------------------------------------------------------------------
// Reading one value by the form of its key. Failures are the JSON reader's
// errors; `flat_from` reports their message under its name.

template <class E>
std::span<const std::string_view> words_of();
// Each specialisation gives read_variant the name table of one enum type; the word's position in
// that table becomes the enum value through the cast in read_into, so table order must follow
// enumerator order.
template <>
std::span<const std::string_view> words_of<FlatBooster>() {
  return BOOSTER_NAMES;
}
template <>
std::span<const std::string_view> words_of<FlatProcess>() {
  return PROCESS_TYPE_NAMES;
}
template <>
std::span<const std::string_view> words_of<TreeMethod>() {
  return TREE_METHOD_NAMES;
}
template <>
std::span<const std::string_view> words_of<GrowPolicy>() {
  return GROW_POLICY_NAMES;
}
template <>
std::span<const std::string_view> words_of<SamplingMethod>() {
  return SAMPLING_METHOD_NAMES;
}
template <>
std::span<const std::string_view> words_of<MultiStrategy>() {
  return MULTI_STRATEGY_NAMES;
}
template <>
std::span<const std::string_view> words_of<ModelShrinkMode>() {
  return MODEL_SHRINK_MODE_NAMES;
}
template <>
std::span<const std::string_view> words_of<objective::AftDistribution>() {
  return objective::AFT_DISTRIBUTION_NAMES;
}
template <>
std::span<const std::string_view> words_of<objective::DistGradient>() {
  return objective::DIST_GRADIENT_NAMES;
}
template <>
std::span<const std::string_view> words_of<objective::DistSplitDirection>() {
  return objective::DIST_SPLIT_DIRECTION_NAMES;
}

template <class E>
requires std::is_enum_v<E>
void read_into(const Value& v, std::optional<E>& out) {
  out = static_cast<E>(json::read_variant(v, words_of<E>()));
}

void read_into(const Value& v, std::optional<double>& out) { out = json::read_f64(v); }
void read_into(const Value& v, std::optional<std::uint64_t>& out) { out = json::read_u64(v); }
void read_into(const Value& v, std::optional<bool>& out) { out = json::read_bool(v); }
void read_into(const Value& v, std::optional<std::string>& out) { out = json::read_string(v); }

void read_into(const Value& v, std::optional<Nullable>& out) {
  // A null value is kept as a Nullable with no value, so the field still counts as given; any
  // other value must read as a number.
  out = Nullable{v.is_null() ? std::nullopt : std::optional<double>(json::read_f64(v))};
}

void read_into(const Value& v, std::optional<ZeroOff>& out) {
  const double x = json::read_f64(v);
  // Since -0.0 == 0.0, both 0 and -0 give a ZeroOff with no value; any other number is kept.
  out = ZeroOff{x == 0.0 ? std::nullopt : std::optional<double>(x)};
}

void read_into(const Value& v, std::optional<Device>& out) {
  const std::string& text = json::read_string(v);
  std::optional<Device> device = Device::parse(text);
  if (!device) json::unknown_variant(text, DEVICE_FORMS, v.position());
  out = *device;
}

void read_into(const Value& v, std::optional<std::vector<std::string>>& out) {
  std::vector<std::string> list;
  // Every element must be a string; one bad element fails the whole list.
  for (const Value& e : json::expect_array(v)) list.push_back(json::read_string(e));
  out = std::move(list);
}

void read_into(const Value& v, std::optional<std::vector<double>>& out) {
  std::vector<double> list;
  for (const Value& e : json::expect_array(v)) list.push_back(json::read_f64(e));
  out = std::move(list);
}

void read_into(const Value& v, std::optional<std::vector<Monotone>>& out) {
  std::vector<Monotone> list;
  for (const Value& e : json::expect_array(v)) {
    // Entries must be in word form here, which normalize produces from -1, 0 and 1.
    list.push_back(static_cast<Monotone>(json::read_variant(e, MONOTONE_NAMES)));
  }
  out = std::move(list);
}

void read_into(const Value& v, std::optional<std::vector<std::vector<std::uint32_t>>>& out) {
  std::vector<std::vector<std::uint32_t>> groups;
  for (const Value& g : json::expect_array(v)) {
    std::vector<std::uint32_t> group;
    // Each group must itself be an array, and each index must read as a u32.
    for (const Value& e : json::expect_array(g)) group.push_back(json::read_u32(e));
    groups.push_back(std::move(group));
  }
  out = std::move(groups);
}

using FieldReader = void (*)(const Value&, Flat&);

// Every row of params.def expands to one capture-less lambda that reads into the Flat member of
// the same name, so FIELD_READERS[i] serves KEYS[i].
#define READ_FIELD(key) [](const Value& v, Flat& flat) { read_into(v, flat.key); },
#define PLAIN_KEY(key, Type, initial) READ_FIELD(key)
#define SETTING_KEY(key, Form, member) READ_FIELD(key)
#define PART_KEY(key, Form, owner) READ_FIELD(key)
const std::array<FieldReader, KEYS.size()> FIELD_READERS = {
#include "config/params.def"
};
#undef READ_FIELD

}  // namespace

json::Value normalize(std::string_view key, json::Value value) {
  // A lone metric name becomes a one-element list, for example "rmse" gives ["rmse"].
  if (key == "eval_metric" && value.is_string()) {
    json::Array one;
    one.push_back(std::move(value));
    return Value::from_array(std::move(one));
  }
  // A lone number becomes a one-element list, for example 0.5 gives [0.5].
  if ((key == "quantile_alpha" || key == "expectile_alpha") && value.is_number()) {
    json::Array one;
    one.push_back(std::move(value));
    return Value::from_array(std::move(one));
  }
  if (key == "monotone_constraints") {
    if (value.is_string()) return monotone_from_text(value.as_string());
    // Other shapes, such as a number or an object, pass through unchanged and are refused later
    // when flat_from reads them.
    if (value.is_array()) return monotone_words(std::move(value.as_array()));
  }
  if (key == "interaction_constraints" && value.is_string()) {
    try {
      // The text is parsed as JSON, so "[[0,1],[2]]" becomes two groups; its shape is checked only
      // when flat_from reads it.
      return json::parse(value.as_string());
    } catch (const VelmarindError& e) {
      // A parse failure is reported under interaction_constraints with the reader's own message
      // appended.
      throw invalid_parameter("interaction_constraints",
                              text::quoted(value.as_string()) + " is not a list of index lists: " + e.display());
    }
  }
  return value;
}

Flat flat_from(std::string_view name, const json::Value& object) {
  Flat flat;
  try {
    if (!object.is_object()) json::invalid_type(object, "struct Flat");
    // Records which key indices this object has already filled, so a second occurrence of a key is
    // refused rather than overwriting the first.
    std::array<bool, KEYS.size()> seen{};
    for (const json::Member& member : object.as_object()) {
      const std::optional<std::size_t> index = key_index(member.first);
      // An unknown key is reported together with the full key list.
      if (!index) json::unknown_field(member.first, KEYS, member.second.position());
      if (seen[*index]) json::duplicate_field(KEYS[*index], member.second.position());
      seen[*index] = true;
      FIELD_READERS[*index](member.second, flat);
    }
  } catch (const VelmarindError& e) {
    // Only JSON reader errors are renamed under name; errors of any other kind, such as those from
    // invalid_parameter, pass through unchanged.
    if (e.kind() != ErrorKind::Json) throw;
    // Values read here come from a mapping, not a document: no position.
    throw invalid_parameter(name, e.message());
  }
  return flat;
}

TrainingParams params_from_flat_map(const json::Value& object) {
  if (!object.is_object()) {
    // flat_from throws for a non-object; the check below fires only if it ever returns.
    flat_from("params", object);  // refuses the wrong kind
    VELMARIND_CHECK(false, "flat_from accepted a value that is not a map");
  }
  json::Object gathered;
  for (const json::Member& member : object.as_object()) {
    const std::string_view key = canonical_key(member.first);
    json::Value value = normalize(key, member.second);
    json::Object single;
    single.emplace_back(std::string(key), value);
    // Reading a map that holds just this key makes a wrongly typed value fail under its own name;
    // the Flat it returns is discarded.
    flat_from(key, Value::from_object(std::move(single)));
    const bool twice =
        std::any_of(gathered.begin(), gathered.end(), [&](const json::Member& m) { return m.first == key; });
    if (twice) throw invalid_parameter(key, "is set twice (through an alias)");
    gathered.emplace_back(std::string(key), std::move(value));
  }
  // Sorting by key makes the gathered map independent of the order in which the caller gave its
  // keys.
  std::sort(gathered.begin(), gathered.end(),
            [](const json::Member& a, const json::Member& b) { return a.first < b.first; });
  // Every value has already passed on its own, so this read only fills the record; into_params
  // builds the configuration and validate checks it as a whole.
  TrainingParams params = flat_from("params", Value::from_object(std::move(gathered))).into_params();
  params.validate();
  return params;
}

}  // namespace velmarind::config::xgboost
