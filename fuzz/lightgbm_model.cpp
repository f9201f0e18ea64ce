// The LightGBM text import, from any bytes through UTF-8 checking and
// detection to the structural validation; a model that loads predicts one
// row and is written back in the native form.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "error/error.h"
#include "model/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  try {
    const model::BoostedModel m = model::decode(model::ByteView(data, size), model::ModelFormat::Lightgbm);
    const std::vector<float> row(m.n_features, 0.5f);
    (void)m.margins_of(model::Rows::dense(row, m.n_features), model::Iterations::model_default());
    (void)model::encode(m, model::ModelFormat::Binary);
  } catch (const VelmarindError&) {
  }
  return 0;
}
