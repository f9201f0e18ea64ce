// Reading the flat form: `normalize` rewrites the values that may be given
// in a shorthand form, `flat_from` reads a map of canonical keys into a
// `Flat`, and `Flat::into_params` (declared with `Flat`) builds the
// configuration.
//
// The road from a caller's mapping to a validated configuration:
//   1. per key: `canonical_key`, `normalize`, then `flat_from` on a map
//      holding only that key (so a wrongly typed value is reported under its
//      own key); the record read is discarded;
//   2. `flat_from("params", all)` on the gathered map (a canonical key given
//      twice, a key and its alias, is refused by the caller);
//   3. `Flat::into_params`, then `TrainingParams::validate`.
// `params_from_flat_map` runs steps 1 to 3 for callers that hold a ready map.
#pragma once

#include <string_view>

#include "config/params.h"
#include "config/xgboost/schema.h"
#include "json/value.h"

namespace velmarind::config::xgboost {

// The value of canonical key `key` in its long form: a single metric name,
// a single alpha level, comma-separated or integer monotone constraints and
// interaction constraints written as JSON text become lists. Throws
// `VelmarindError::InvalidParameter` under `key`.
json::Value normalize(std::string_view key, json::Value value);

// Reads an object of canonical keys into a `Flat`, checking every value
// against the form its key accepts. Every failure is
// `VelmarindError::InvalidParameter` under `name` (static text) with the
// reader's message.
Flat flat_from(std::string_view name, const json::Value& object);

// The whole road for a JSON object of flat keys (aliases allowed): each key
// canonicalised, normalised and checked alone, then read, built and
// validated.
TrainingParams params_from_flat_map(const json::Value& object);

}  // namespace velmarind::config::xgboost
