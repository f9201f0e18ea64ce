// The native JSON model reader, ending with the structural validation; the
// shape functions of a loaded EBM are built, and every loaded model predicts
// values, leaves and SHAP values.
#include <cstddef>
#include <cstdint>

#include "ebm/shape.h"
#include "error/error.h"
#include "model/native_json.h"
#include "model_predictions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const velmarind::model::BoostedModel m = velmarind::model::native_json::decode({data, size});
    if (m.ebm) (void)velmarind::ebm::shape_functions(m);
    velmarind::fuzz::predict_all(m);
  } catch (const velmarind::VelmarindError&) {
  }
  return 0;
}
