// The LightGBM text import, from any bytes through UTF-8 checking and
// detection to the structural validation; a model that loads predicts
// values, leaves and SHAP values and is written back in the native form.
#include <cstddef>
#include <cstdint>

#include "error/error.h"
#include "model/codec.h"
#include "model_predictions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  try {
    const model::BoostedModel m = model::decode(model::ByteView(data, size), model::ModelFormat::Lightgbm);
    fuzz::predict_all(m);
    (void)model::encode(m, model::ModelFormat::Binary);
  } catch (const VelmarindError&) {
  }
  return 0;
}
