// The fitted target-encoder JSON: any input decodes or fails with a JSON or
// model-format error; what decodes encodes to text that decodes to the same
// encoder, and transforms a small dense and a small CSR matrix whatever
// columns and categories it names.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "data/dmatrix.h"
#include "data/target_stats/fitted.h"
#include "error/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  using data::target_stats::FittedTargetEncoder;
  std::optional<FittedTargetEncoder> encoder;
  try {
    encoder.emplace(FittedTargetEncoder::decode({reinterpret_cast<const char*>(data), size}));
  } catch (const VelmarindError&) {
    return 0;
  }
  if (!(FittedTargetEncoder::decode(encoder->encode()) == *encoder)) __builtin_trap();
  const std::size_t n_cols = encoder->n_cols();
  if (n_cols == 0 || n_cols > 64) return 0;
  std::vector<float> values(3 * n_cols);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 5);
  values[1] = 4294967040.0f;
  std::vector<std::uint8_t> types(n_cols, 1);
  try {
    const data::DMatrix dense = data::DMatrix::from_dense_vec(values, 3, n_cols).with_feature_types(types);
    const data::DMatrix out = encoder->transform(dense);
    if (out.n_rows() != 3 || out.n_cols() != n_cols) __builtin_trap();
    const data::DMatrix csr =
        data::DMatrix::from_csr({0, 1, 1, 2}, {0, static_cast<std::uint32_t>(n_cols - 1)}, {3.0f, 7.0f}, n_cols)
            .with_feature_types(types);
    (void)encoder->transform(csr);
  } catch (const VelmarindError&) {
  }
  return 0;
}
