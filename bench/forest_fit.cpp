// Forest models with the "forest_flow" preset. Not a test; prints the fit
// time and the time to sample 10,000 rows.
//
//   cmake -B build/bench -DVELMARIND_BUILD_BENCH=ON && ninja -C build/bench forest_fit
//   build/bench/forest_fit [row scale]
//
// Data: 2,000 x 6 (times the row scale): four continuous columns, a
// correlated pair among them, and two categorical columns of 3 and 5
// categories.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "diffusion/forest/forest.h"
#include "rng/rng.h"

using namespace velmarind;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace diffusion::forest;
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto rows = static_cast<std::size_t>(std::max(100.0, 2000.0 * scale));
  std::vector<float> values(rows * 6);
  rng::Rng r(1);
  rng::NormalSpare spare;
  for (std::size_t i = 0; i < rows; ++i) {
    const double a = r.normal(spare);
    float* row = &values[i * 6];
    row[0] = static_cast<float>(a);
    row[1] = static_cast<float>(a + 0.3 * r.normal(spare));
    row[2] = static_cast<float>(r.normal(spare));
    row[3] = static_cast<float>(std::exp(r.normal(spare)));
    row[4] = static_cast<float>(a > 0.5 ? 2 : (a > -0.5 ? 1 : 0));
    row[5] = static_cast<float>(r.next_u64() % 5);
  }
  ForestParams params = ForestParams::preset("forest_flow");
  params.column_kinds =
      std::vector<ColumnKind>{ColumnKind::Continuous, ColumnKind::Continuous,  ColumnKind::Continuous,
                              ColumnKind::Continuous, ColumnKind::Categorical, ColumnKind::Categorical};
  const data::DMatrix train = data::DMatrix::from_dense_vec(std::move(values), rows, 6);

  auto start = std::chrono::steady_clock::now();
  const ForestModel model = ForestModel::fit(params, train);
  std::printf("fit    %zu x 6, preset \"forest_flow\": %.2f s, %zu models\n", rows, seconds_since(start),
              model.models.size());
  start = std::chrono::steady_clock::now();
  const Synthetic rows_out = model.sample(10000, 0);
  std::printf("sample 10000 rows, %zu levels: %.2f s\n", model.n_t, seconds_since(start));
  return rows_out.values.empty() ? 1 : 0;
}
