// The WebGPU histogram backend on a real device: every histogram equals the
// CPU backend's bit for bit, and the counts show which ones the device
// built (equality proves nothing if every histogram fell back). Skipped,
// quoting the context's failure, where no WebGPU adapter is available.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "backend/wgpu/context.h"
#include "backend/wgpu/hist.h"
#include "error/error.h"
#include "model/native.h"
#include "test_training_support.h"
#include "test_tree_support.h"
#include "tree/hist/backend.h"

namespace velmarind::backend::wgpu {
namespace {

using namespace velmarind::tree::testing;
using data::GradPair;
using tree::GradStats;

#define SKIP_WITHOUT_WGPU()                                                                        \
  do {                                                                                             \
    if (!force_context().context) GTEST_SKIP() << "no WebGPU device: " << force_context().failure; \
  } while (false)

std::vector<GradStats> cpu_build(const data::GHistIndex& ix, std::span<const std::uint32_t> rows,
                                 std::span<const GradPair> grads) {
  std::vector<GradStats> h(ix.cuts.total_bins());
  tree::hist::CpuBackend().build(ix, rows, grads, h);
  return h;
}

std::vector<GradStats> device_build(tree::hist::HistogramBackend& b, const data::GHistIndex& ix,
                                    std::span<const std::uint32_t> rows, std::span<const GradPair> grads) {
  std::vector<GradStats> h(ix.cuts.total_bins(), GradStats{7.0, 7.0});  // overwritten
  b.build(ix, rows, grads, h);
  return h;
}

// Gradients on a grain of 2^-10 with magnitudes up to 2^10, so nodes of
// millions of rows pass the exactness gate, and with both signs.
std::vector<GradPair> grain_grads(std::size_t n, std::uint64_t seed) {
  rng::Rng r(seed);
  std::vector<GradPair> g(n);
  for (auto& p : g) {
    p.grad = std::ldexp(static_cast<float>(static_cast<std::int64_t>(r.below(1 << 20)) - (1 << 19)), -10);
    p.hess = std::ldexp(static_cast<float>(r.below(1 << 16)), -12);
  }
  return g;
}

TEST(BackendWgpuHist, EqualsCpuAcrossStoresAndNodeSizes) {
  SKIP_WITHOUT_WGPU();
  const struct {
    const char* name;
    std::vector<std::uint32_t> bins;
    Layout layout;
    bool wide;
    std::size_t rows;
  } cases[] = {
      {"u16 columns", {300, 7, 1, 40}, Layout::DenseColumns, false, 9000},
      {"u32 columns", {300, 7, 1, 40}, Layout::DenseColumns, true, 9000},
      {"sparse columns", {300, 12}, Layout::SparseColumns, false, 9000},
      {"row-major, packed u16 transpose", {300, 12, 3}, Layout::SparseRows, false, 9000},
      {"row-major, u32 transpose (65535 bins)", {65000, 535}, Layout::SparseRows, true, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const data::GHistIndex ix = make_index(c.bins, c.rows, c.layout, c.wide, 11);
    const auto grads = grain_grads(c.rows, 5);
    auto b = new_hist_backend(ix);
    b->prepare(ix, grads);
    const HistogramCounts before = histogram_counts();
    for (std::size_t n : {std::size_t{8191}, std::size_t{8192}, c.rows}) {
      const auto rows = all_rows(n);
      EXPECT_TRUE(same_bits(device_build(*b, ix, rows, grads), cpu_build(ix, rows, grads))) << n << " rows";
    }
    const auto scattered = scattered_rows(c.rows, 0.95, 3);
    EXPECT_TRUE(same_bits(device_build(*b, ix, scattered, grads), cpu_build(ix, scattered, grads)));
    const HistogramCounts after = histogram_counts();
    EXPECT_EQ(after.device - before.device, 3u);  // 8192, all, scattered
    EXPECT_EQ(after.small - before.small, 1u);    // 8191
  }
}

TEST(BackendWgpuHist, SliceCountsOfLargeIndexes) {
  SKIP_WITHOUT_WGPU();
  // 1000 bins: 64 slices; 262144 bins: 16; 4194304 bins: 1 (partials of
  // 64 MiB, the most one call may hold).
  for (std::uint32_t bins : {1000u, 262144u, 4194304u}) {
    SCOPED_TRACE(bins);
    const data::GHistIndex ix = make_index({bins}, 8192, Layout::DenseColumns, true, bins);
    const auto grads = grain_grads(8192, 9);
    auto b = new_hist_backend(ix);
    const HistogramCounts before = histogram_counts();
    const auto rows = all_rows(8192);
    EXPECT_TRUE(same_bits(device_build(*b, ix, rows, grads), cpu_build(ix, rows, grads)));
    EXPECT_EQ(histogram_counts().device - before.device, 1u);
  }
}

// Gradients of up to 2^36 grains allow 2047 rows per 32-bit counter set:
// with 64 slices a node of 64 x 2047 rows runs on the device, one more row
// goes to the CPU (both equal to the CPU backend's sums).
TEST(BackendWgpuHist, ScatterRowBoundSendsLargerNodesToTheCpu) {
  SKIP_WITHOUT_WGPU();
  const std::size_t rows = 64 * 2047 + 1;
  const data::GHistIndex ix = make_index({1000}, rows, Layout::DenseColumns, false, 8);
  std::vector<GradPair> grads(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    grads[i] = GradPair{i % 97 == 0 ? std::ldexp(1.0f, 36) : static_cast<float>(i % 5) - 2.0f, 1.0f};
  }
  auto b = new_hist_backend(ix);
  b->prepare(ix, grads);
  for (std::size_t n : {rows - 1, rows}) {
    const HistogramCounts before = histogram_counts();
    const auto node = all_rows(n);
    EXPECT_TRUE(same_bits(device_build(*b, ix, node, grads), cpu_build(ix, node, grads))) << n;
    const HistogramCounts after = histogram_counts();
    EXPECT_EQ(after.device - before.device, n < rows ? 1u : 0u) << n;
    EXPECT_EQ(after.gate - before.gate, n < rows ? 0u : 1u) << n;
  }
}

TEST(BackendWgpuHist, AwkwardGradientsAndNanFallBackEqually) {
  SKIP_WITHOUT_WGPU();
  const data::GHistIndex ix = make_index({64, 9}, 10000, Layout::DenseColumns, false, 2);
  auto b = new_hist_backend(ix);
  const auto rows = all_rows(10000);
  // Magnitudes over 80 binary orders fail the gate: built on the CPU.
  auto awkward = awkward_grads(10000, 4);
  const HistogramCounts before = histogram_counts();
  EXPECT_TRUE(same_bits(device_build(*b, ix, rows, awkward), cpu_build(ix, rows, awkward)));
  // One NaN sends the whole staging to the CPU.
  auto with_nan = grain_grads(10000, 6);
  with_nan[17].grad = std::nanf("");
  b->prepare(ix, with_nan);
  EXPECT_TRUE(same_bits(device_build(*b, ix, rows, with_nan), cpu_build(ix, rows, with_nan)));
  // A slice of the wrong length is never staged.
  const std::vector<GradPair> short_slice(9999, GradPair{1.0f, 1.0f});
  std::vector<GradStats> h(ix.cuts.total_bins());
  b->build(ix, all_rows(9000), short_slice, h);
  const HistogramCounts after = histogram_counts();
  EXPECT_EQ(after.gate - before.gate, 2u);
  EXPECT_EQ(after.mismatch - before.mismatch, 1u);
  EXPECT_EQ(after.device, before.device);
}

TEST(BackendWgpuHist, CancellingAndMissingSumsArePositiveZero) {
  SKIP_WITHOUT_WGPU();
  // Feature 1 is missing in every row; pairs cancel in every bin of
  // feature 0; hessians are all -0.0.
  data::GHistIndex ix = make_index({4, 3}, 8192, Layout::SparseRows, false, 1, 0.0);
  std::vector<std::uint16_t> ids;
  ix.row_ptr.assign(1, 0);
  for (std::size_t r = 0; r < 8192; ++r) {
    ids.push_back(static_cast<std::uint16_t>((r / 2) % 4));
    ix.row_ptr.push_back(ids.size());
  }
  ix.bins.ids = ids;
  ix.is_dense = false;
  std::vector<GradPair> g(8192);
  for (std::size_t r = 0; r < g.size(); ++r) g[r] = GradPair{r % 2 == 0 ? 1.0f : -1.0f, -0.0f};
  auto b = new_hist_backend(ix);
  const auto rows = all_rows(8192);
  const HistogramCounts before = histogram_counts();
  const auto h = device_build(*b, ix, rows, g);
  EXPECT_EQ(histogram_counts().device - before.device, 1u);
  EXPECT_TRUE(same_bits(h, cpu_build(ix, rows, g)));
  for (const GradStats& s : h) {
    EXPECT_EQ(std::signbit(s.sum_grad), false);
    EXPECT_EQ(std::signbit(s.sum_hess), false);
  }
}

std::string construction_error(const data::GHistIndex& ix) {
  try {
    new_hist_backend(ix);
  } catch (const VelmarindError& e) {
    return e.what();
  }
  return "";
}

TEST(BackendWgpuHist, ConstructionRefusals) {
  SKIP_WITHOUT_WGPU();
  EXPECT_EQ(construction_error(make_index({4}, 0, Layout::DenseColumns, false, 1)),
            "invalid data: the wgpu backend needs a non-empty binned dataset");
  EXPECT_EQ(construction_error(make_index({4194305}, 1, Layout::DenseColumns, true, 1)),
            "invalid data: the dataset's 4194305 bins exceed the wgpu backend's limit");
  // 65535 windows fit, one more does not.
  EXPECT_EQ(
      construction_error(make_index(std::vector<std::uint32_t>(65536, 1), 1, Layout::DenseColumns, true, 1)),
      "invalid data: the dataset's 65536 (feature, bin window) items exceed the wgpu workgroup limit (65535)");
}

TEST(BackendWgpuHist, SliceCounts) {
  EXPECT_EQ(slice_count(1000), 64u);
  EXPECT_EQ(slice_count(262144), 16u);
  EXPECT_EQ(slice_count(4194304), 1u);
}

}  // namespace
}  // namespace velmarind::backend::wgpu

namespace velmarind::training {
namespace {

using namespace velmarind::training::testing;

// Training on "wgpu" writes the same model bytes as on "cpu", in pools of 1
// and 4 threads, and the device built some of the histograms.
TEST(BackendWgpuTraining, SameModelBytesAsCpu) {
  if (!backend::wgpu::force_context().context) {
    GTEST_SKIP() << "no WebGPU device: " << backend::wgpu::force_context().failure;
  }
  const data::DMatrix d = make_data(Task::Regression, 20000, 5, 8);
  const std::string common = R"("objective": "reg:squarederror", "max_depth": 4, "eta": 0.3, "max_bin": 64)";
  const auto cpu = params_from("{" + common + R"(, "device": "cpu"})");
  const auto gpu = params_from("{" + common + R"(, "device": "wgpu"})");
  const model::Bytes want = in_pool(2, [&] { return model::native::encode(api::train(cpu, d, 3)); });
  for (std::size_t threads : {1, 4}) {
    const backend::wgpu::HistogramCounts before = backend::wgpu::histogram_counts();
    const model::Bytes got = in_pool(threads, [&] { return model::native::encode(api::train(gpu, d, 3)); });
    EXPECT_TRUE(got == want) << threads << " threads";
    EXPECT_GT(backend::wgpu::histogram_counts().device - before.device, 0u) << threads << " threads";
  }
}

}  // namespace
}  // namespace velmarind::training
