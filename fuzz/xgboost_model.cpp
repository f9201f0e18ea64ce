// The XGBoost learner document reader over both byte forms, ending with the
// structural validation; a model that loads is written back as a document
// and predicts values, leaves and SHAP values.
#include <cstddef>
#include <cstdint>

#include "error/error.h"
#include "model/xgboost/document.h"
#include "model/xgboost/exchange.h"
#include "model_predictions.h"

namespace {

template <class Read>
void one(Read&& read) {
  using namespace velmarind;
  try {
    const model::BoostedModel m = read();
    (void)model::xgboost::document::model_to_value(m);
    fuzz::predict_all(m);
  } catch (const VelmarindError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind::model;
  const ByteView bytes(data, size);
  one([&] { return xgboost::import_xgboost_ubjson(bytes); });
  one([&] { return xgboost::import_xgboost_json(bytes); });
  return 0;
}
