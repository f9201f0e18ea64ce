// The flat training-parameter vocabulary: the canonical keys in their fixed
// order, the aliases, key canonicalisation with did-you-mean suggestions,
// and `Flat`, the flat mapping as read (one optional field per key).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/groups.h"
#include "config/objective_params.h"
#include "config/params.h"

namespace velmarind::config::xgboost {

// The canonical keys, the rows of config/params.def in their order: the
// field order of `Flat`, the order of the key list in the unknown-field
// message and the order of the first suggestion candidates.
#define PLAIN_KEY(key, Type, initial) #key,
#define SETTING_KEY(key, Form, member) #key,
#define PART_KEY(key, Form, owner) #key,
inline constexpr auto KEYS = std::to_array<std::string_view>({
#include "config/params.def"
});

// (alias, canonical key), in suggestion order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> ALIASES = {{
    {"learning_rate", "eta"},
    {"min_split_loss", "gamma"},
    {"reg_lambda", "lambda"},
    {"reg_alpha", "alpha"},
    {"random_state", "seed"},
    {"n_jobs", "nthread"},
}};

// XGBoost keys that are not training parameters here; their caller accepts
// each at one fixed value. Known to `canonical_key` only as suggestions.
inline constexpr std::array<std::string_view, 5> XGBOOST_ONLY_KEYS = {
    "updater", "feature_selector", "lambdarank_pair_method", "max_cat_to_onehot", "max_cat_threshold"};

// The canonical key of a caller's key name (byte for byte): aliases map to
// their key; "missing" is refused as data; an unknown name is
// `VelmarindError::UnknownName` of kind "parameter" with a suggestion when
// one is close enough. The result is static text.
std::string_view canonical_key(std::string_view name);

// The did-you-mean suggestion for an unknown key name, if any.
std::optional<std::string_view> unknown_key(std::string_view name);

// The index of a canonical key in `KEYS`; none for any other text.
std::optional<std::size_t> key_index(std::string_view key) noexcept;

enum class FlatBooster : std::uint8_t { Gbtree, Dart, Gblinear, Boulevard, Ebm };
enum class FlatProcess : std::uint8_t { Default, Update };
inline constexpr std::array<std::string_view, 2> PROCESS_TYPE_NAMES = {"default", "update"};

// A nullable field (`base_score`, `max_delta_step`): given as null has no
// value.
struct Nullable {
  std::optional<double> value;
};

// A zero-off field (`model_shrink_rate`, `boulevard_truncation`): given as 0
// (or -0) has no value.
struct ZeroOff {
  std::optional<double> value;
};

// The flat mapping as read: one field per canonical key, in key order; an
// empty optional is a key that was not given.
struct Flat {
#define PLAIN_KEY(key, Type, initial) std::optional<Type> key;
#define SETTING_KEY(key, Form, member) std::optional<Form> key;
#define PART_KEY(key, Form, owner) std::optional<Form> key;
#include "config/params.def"

  // Whether `key` was given (null and 0 included); false for a name that is
  // not a canonical key.
  bool is_set(std::string_view key) const noexcept;

  // Builds the typed configuration (defaults, objective and metrics, option
  // groups, derived settings); does not run `TrainingParams::validate`.
  TrainingParams into_params() &&;

  // The objective built from its name and parameters, and the parsed
  // metrics, with objective parameters that nothing reads refused.
  std::pair<objective::Objective, std::vector<metric::EvalMetric>> objective_and_metrics() const;
};

}  // namespace velmarind::config::xgboost
