// The native binary model reader, ending with the structural validation.
// Each input is read twice: as stored bytes, and as a section-table body
// framed here under a correct checksum, so that mutations reach the section
// and record readers behind the checksum. The shape functions of a loaded
// EBM are built, so that the grid walks meet every record validation lets
// through, and every loaded model predicts values, leaves and SHAP values.
#include <cstddef>
#include <cstdint>

#include "ebm/shape.h"
#include "error/error.h"
#include "model/native.h"
#include "model_predictions.h"

namespace {

void read(std::span<const std::uint8_t> bytes) {
  try {
    const velmarind::model::BoostedModel m = velmarind::model::native::decode(bytes);
    if (m.ebm) (void)velmarind::ebm::shape_functions(m);
    velmarind::fuzz::predict_all(m);
  } catch (const velmarind::VelmarindError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind::model;
  read({data, size});
  Bytes frame;
  le::put<std::uint32_t>(frame, NATIVE_CONTAINER.magic);
  frame.push_back(NATIVE_CONTAINER.version);
  frame.insert(frame.end(), data, data + size);
  le::put<std::uint64_t>(frame, container::xxh64(frame));
  read(frame);
  return 0;
}
