// Histogram construction speed, in ns per (row x feature), for each walk of
// the CPU histogram code: the column walk, the strided row walk (one and
// several feature blocks), the sparse row walk, the feature-parallel walk
// and the row-chunk strategy, at 1 thread and at all threads; then the
// quantised histograms (packed i32 words, B = 4) beside the f64 ones of
// `CpuBackend::build` for the same rows. Prints the best of several runs of
// each.
//
// Usage: tree_hist [threads] [rows]   (defaults: the default pool size, 2^20)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "parallel/thread_pool.h"
#include "rng/rng.h"
#include "tree/hist/backend.h"
#include "tree/hist/quantized.h"
#include "tree/hist/walk.h"

namespace {

using velmarind::data::GHistIndex;
using velmarind::data::GradPair;
using velmarind::parallel::ThreadPool;
using velmarind::tree::GradStats;
namespace hist = velmarind::tree::hist;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 7;

enum class Layout { DenseColumns, DenseRows, SparseRows };

// n_rows rows of n_features features of 256 bins each; sparse rows miss a
// cell with probability 0.3.
GHistIndex make_index(std::size_t n_rows, std::size_t n_features, Layout layout) {
  GHistIndex ix;
  ix.cuts.n_features = n_features;
  ix.cuts.cut_ptrs.resize(n_features + 1);
  for (std::size_t f = 0; f <= n_features; ++f) ix.cuts.cut_ptrs[f] = static_cast<std::uint32_t>(f * 256);
  ix.cuts.cut_values.assign(n_features * 256, 0.0f);
  ix.cuts.feature_types.assign(n_features, 0);
  ix.n_rows = n_rows;
  ix.n_features = n_features;
  velmarind::rng::Rng r(1);
  std::vector<std::uint16_t> ids;
  std::vector<std::uint16_t> cols;
  if (layout == Layout::DenseColumns) cols.resize(n_rows * n_features);
  ix.row_ptr.assign(1, 0);
  for (std::size_t row = 0; row < n_rows; ++row) {
    for (std::size_t f = 0; f < n_features; ++f) {
      if (layout == Layout::SparseRows && r.below(10) < 3) continue;
      // Skewed bins, as quantile bins of real data are not.
      const auto id = static_cast<std::uint16_t>(f * 256 + (r.below(256) * r.below(256)) / 256);
      ids.push_back(id);
      if (!cols.empty()) cols[f * n_rows + row] = id;
    }
    ix.row_ptr.push_back(ids.size());
  }
  ix.is_dense = layout != Layout::SparseRows;
  ix.bins.ids = std::move(ids);
  if (layout == Layout::DenseColumns) {
    ix.columns.kind = velmarind::data::ColumnKind::Dense;
    ix.columns.ids.ids = std::move(cols);
  }
  return ix;
}

template <class F>
double best_seconds(F&& f) {
  double best = 1e30;
  for (int r = 0; r < RUNS; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void report(const char* walk, std::size_t threads, double seconds, std::size_t rows, std::size_t features) {
  std::printf("%-40s %3zu threads  %7.3f ns/(row x feature)  %8.2f ms\n", walk, threads,
              seconds * 1e9 / static_cast<double>(rows * features), seconds * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t all =
      argc > 1 ? std::strtoul(argv[1], nullptr, 10) : velmarind::parallel::default_num_threads();
  const std::size_t n_rows = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : (std::size_t{1} << 20);
  std::vector<GradPair> grads(n_rows);
  velmarind::rng::Rng r(2);
  for (auto& g : grads) g = {r.next_f32() - 0.5f, r.next_f32()};
  std::vector<std::uint32_t> contiguous(n_rows);
  std::iota(contiguous.begin(), contiguous.end(), 0u);
  std::vector<std::uint32_t> scattered;
  for (std::uint32_t i = 0; i < n_rows; ++i) {
    if (r.below(2) == 0) scattered.push_back(i);
  }

  const auto quantized = hist::quantized::QuantizedGradients::quantize(grads, 4, true, 3);
  const struct {
    const char* name;
    Layout layout;
    std::size_t features;
  } shapes[] = {
      {"dense columns, 16 features", Layout::DenseColumns, 16},
      {"dense rows, 16 features (2 blocks)", Layout::DenseRows, 16},
      {"dense rows, 64 features (8 blocks)", Layout::DenseRows, 64},
      {"sparse rows, 16 features", Layout::SparseRows, 16},
  };
  std::printf("%zu rows, 256 bins per feature\n", n_rows);
  for (const auto& s : shapes) {
    const GHistIndex ix = make_index(n_rows, s.features, s.layout);
    std::vector<GradStats> h(ix.cuts.total_bins());
    std::printf("-- %s\n", s.name);
    // The serial walk of the layout (the column walk for contiguous rows
    // with dense columns, else the row walks), all rows and half of them.
    const double serial_all = best_seconds([&] {
      std::fill(h.begin(), h.end(), GradStats{});
      hist::walk::accumulate(ix, contiguous, grads, h);
    });
    report("walk::accumulate, all rows", 1, serial_all, contiguous.size(), s.features);
    const double serial_half = best_seconds([&] {
      std::fill(h.begin(), h.end(), GradStats{});
      hist::walk::accumulate(ix, scattered, grads, h);
    });
    report("walk::accumulate, scattered half", 1, serial_half, scattered.size(), s.features);
    for (std::size_t threads : {std::size_t{1}, all}) {
      ThreadPool pool(threads);
      if (s.layout == Layout::DenseColumns) {
        const double t = best_seconds([&] {
          pool.install([&] { hist::walk::by_features(ix, hist::walk::RowRange{0, n_rows}, grads, h); });
        });
        report("walk::by_features, all rows", threads, t, n_rows, s.features);
        const double u = best_seconds([&] {
          pool.install([&] { hist::walk::by_features(ix, std::span<const std::uint32_t>(scattered), grads, h); });
        });
        report("walk::by_features, scattered half", threads, u, scattered.size(), s.features);
      }
      const double b =
          best_seconds([&] { pool.install([&] { hist::accumulate_blocks(ix, scattered, grads, h); }); });
      report("accumulate_blocks, scattered half", threads, b, scattered.size(), s.features);
      const double c =
          best_seconds([&] { pool.install([&] { hist::CpuBackend().build(ix, scattered, grads, h); }); });
      report("CpuBackend::build, scattered half", threads, c, scattered.size(), s.features);
      const double f =
          best_seconds([&] { pool.install([&] { hist::CpuBackend().build(ix, contiguous, grads, h); }); });
      report("CpuBackend::build, all rows", threads, f, n_rows, s.features);
      for (const auto* rows : {&contiguous, &scattered}) {
        const double q =
            best_seconds([&] { pool.install([&] { static_cast<void>(quantized->build(ix, *rows)); }); });
        report(rows == &contiguous ? "quantized build, all rows" : "quantized build, scattered half", threads, q,
               rows->size(), s.features);
      }
    }
  }
  return 0;
}
