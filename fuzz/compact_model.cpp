// The compact model reader: decoding, and for a decoded model a prediction
// of a few rows and its bytes given back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "data/dmatrix.h"
#include "error/error.h"
#include "model/compact/compact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  try {
    const model::compact::CompactModel m = model::compact::CompactModel::decode({data, size});
    const model::ByteView back = m.bytes();
    if (back.size() != size || (size != 0 && !std::equal(back.begin(), back.end(), data))) std::abort();
    const std::size_t cols = m.num_features();
    if (cols <= 256) {
      // Rows of missing values, zeros, negatives and category-like values.
      const float cells[] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, -1.5f, 2.7f, 1e9f};
      std::vector<float> rows(3 * cols);
      for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = cells[i % 5];
      (void)m.predict(data::DMatrix::from_dense_vec(std::move(rows), 3, cols));
      (void)m.predict_margin(data::DMatrix::from_dense_vec(std::vector<float>(cols, 0.5f), 1, cols));
    }
  } catch (const VelmarindError&) {
  }
  return 0;
}
