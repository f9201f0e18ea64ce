// Quantising a 1,000,000 x 28 float32 matrix at 256 bins: the cut points,
// then the binned index. Not a test; prints the times of three runs.
//
//   cmake -B build/bench -DVELMARIND_BUILD_BENCH=ON && ninja -C build/bench data_quantise
//   build/bench/data_quantise            (VELMARIND_NUM_THREADS sets the pool size)
//
// Recorded on an 8-CPU Xeon VM (Release, g++ 12), best of three runs:
//   8 threads: cuts 152 ms, index 129 ms, total 282 ms (5516 bins, 16-bit ids, dense)
//   1 thread:  cuts 662 ms, index 425 ms, total 1088 ms
// (up to ~430 ms with 8 threads while the machine was busy with other builds).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "data/ghist.h"
#include "parallel/parallel.h"
#include "rng/rng.h"

using namespace velmarind;

int main() {
  const std::size_t rows = 1'000'000, cols = 28, max_bin = 256;
  std::vector<float> values(rows * cols);
  rng::Rng r(2024);
  rng::NormalSpare spare;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t c = i % cols;
    // A mix of column shapes: normal, skewed, and low-cardinality columns.
    const double z = r.normal(spare);
    values[i] = c % 4 == 0   ? static_cast<float>(z)
                : c % 4 == 1 ? static_cast<float>(std::exp(z))
                : c % 4 == 2 ? static_cast<float>(r.below(20))
                             : static_cast<float>(std::round(z * 1000.0) / 1000.0);
  }
  const data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  std::printf("threads %zu, %zu x %zu, max_bin %zu\n", parallel::num_threads(), rows, cols, max_bin);
  using clock = std::chrono::steady_clock;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = clock::now();
    data::HistCuts cuts = data::HistCuts::from_dmatrix(m, max_bin);
    const auto t1 = clock::now();
    const std::size_t bins = cuts.total_bins();
    data::GHistIndex index = data::GHistIndex::from_dmatrix(m, std::move(cuts));
    const auto t2 = clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("run %d: cuts %.1f ms, index %.1f ms, total %.1f ms (%zu bins, %s ids, dense %d)\n", run,
                ms(t1 - t0), ms(t2 - t1), ms(t2 - t0), bins, index.bins.is_16bit() ? "16-bit" : "32-bit",
                index.is_dense ? 1 : 0);
  }
  return 0;
}
