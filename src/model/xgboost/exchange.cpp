/*
 * Byte-level entry points around the learner document. Imports decode JSON text (after a UTF-8
 * check) or UBJSON into a value tree and pass it to model_from_value. Exports build the tree with
 * model_to_value and serialize it.
 */
#include "model/xgboost/exchange.h"

#include <string>
#include <string_view>

#include "error/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/ubjson.h"
#include "model/xgboost/document.h"

namespace velmarind::model::xgboost {

BoostedModel import_xgboost_json(ByteView bytes) {
  if (const std::optional<std::string> fault = utf8_fault(bytes)) {
    throw model_format("XgboostJson model is not UTF-8: " + *fault);
  }
  // The UTF-8 check has already passed, so the bytes can be viewed as text.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return document::model_from_value(json::parse(text, json::NonFinite::AsText));
}

BoostedModel import_xgboost_ubjson(ByteView bytes) {
  return document::model_from_value(ubjson::decode(bytes, json::NonFinite::AsText));
}

Bytes export_xgboost_json(const BoostedModel& model) {
  const std::string text = json::write_pretty(document::model_to_value(model), 2);
  return Bytes(text.begin(), text.end());
}

Bytes export_xgboost_ubjson(const BoostedModel& model) {
  // The chooser makes the encoder write tree arrays with typed elements instead of plain arrays.
  const ubjson::TypedArrayChooser chooser = document::xgboost_typed_array;
  return ubjson::encode(document::model_to_value(model), &chooser);
}

}  // namespace velmarind::model::xgboost
