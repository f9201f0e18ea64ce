// Model exchange with XGBoost in its two byte forms of the learner
// document: JSON text ("xgboost-json") and UBJSON ("xgboost-ubjson").
#pragma once

#include "model/boosted_model.h"
#include "model/sections.h"

namespace velmarind::model::xgboost {

// The bytes must be UTF-8 ("XgboostJson model is not UTF-8: {}") and one
// JSON value (the JSON reader's errors are VelmarindError::Json); the model
// is validated. XGBoost's bare NaN, Infinity and -Infinity tokens (2.x
// writes NaN where a split condition is unused) read as numeric strings;
// a non-finite value where one is used is refused by the validation.
BoostedModel import_xgboost_json(ByteView bytes);
// One UBJSON value, surrounded by no-op bytes at most; the model is
// validated. Non-finite floats read as numeric strings, as in JSON.
BoostedModel import_xgboost_ubjson(ByteView bytes);

// The learner document pretty-printed with two spaces.
Bytes export_xgboost_json(const BoostedModel& model);
// The learner document as UBJSON, the trees' arrays typed.
Bytes export_xgboost_ubjson(const BoostedModel& model);

}  // namespace velmarind::model::xgboost
