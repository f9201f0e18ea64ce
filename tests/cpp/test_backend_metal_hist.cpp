// The Metal context and histogram backend on the host stand-in: buffer
// rules, the context's answers, and histograms equal to the CPU backend's
// bit for bit on both device paths, under faults and concurrency.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "backend/metal/context.h"
#include "backend/metal/hist.h"
#include "error/error.h"
#include "metal_standin/standin.h"
#include "model/native.h"
#include "test_training_support.h"
#include "test_tree_support.h"
#include "tree/hist/backend.h"

namespace velmarind::backend::metal {
namespace {

// Every test of this binary that reaches Metal runs on the stand-in.
const bool STANDIN = (testing::use_device_source(standin::new_device), true);

using namespace velmarind::tree::testing;
using data::GradPair;
using tree::GradStats;

// Returns the message of a thrown `VelmarindError`, or "" when `f` returns normally; other
// exceptions propagate.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const VelmarindError& e) {
    return e.what();
  }
  return "";
}

// `force_context` builds the process context once; the failure text is recorded before the context
// is dereferenced.
const MetalContext& ctx() {
  const ContextState& s = force_context();
  EXPECT_TRUE(s.context) << s.failure;
  return *s.context;
}

TEST(BackendMetalContext, AnswersOfThePlatformAndTheStandIn) {
  // `STANDIN` is set during static initialization right after `use_device_source` registers
  // `standin::new_device`, so it is true before any test runs.
  ASSERT_TRUE(STANDIN);
  // This build's platform has no Metal device.
  EXPECT_EQ(build_context(api::system_default_device()).failure, "no system default Metal device");
  // The process's context is built once, on the stand-in.
  EXPECT_EQ(ctx().name, "Host stand-in");
  // A second `force_context` reuses the built context, which the build count of 1 confirms.
  force_context();
  EXPECT_EQ(testing::context_builds(), 1u);
}

TEST(BackendMetalContext, BufferRules) {
  api::Device& device = *ctx().device;
  // A zero-length request still yields a 16-byte buffer.
  GpuBuffer b = GpuBuffer::allocate(device, 0);
  EXPECT_EQ(b.length(), 16u);
  const std::byte sixteen[16] = {};
  // Offset 8 plus 16 bytes reaches 24, past the 16-byte buffer.
  EXPECT_EQ(error_of([&] { b.write(8, sixteen); }),
            "GPU backend error: a 16-byte access at offset 8 overruns a 16-byte Metal buffer");
  // `SIZE_MAX + 1` would wrap to 0 and pass a naive bound check; the error shows the sum is not
  // allowed to wrap.
  EXPECT_EQ(error_of([&] { b.write(SIZE_MAX, std::span(sixteen, 1)); }),
            "GPU backend error: a 1-byte access at offset 18446744073709551615 overruns a 16-byte Metal buffer");
  b.write(0, sixteen);
  b.write(16, std::span<const std::byte>());  // zero-length: nothing to do
  // Two `I64Pair` views need 32 bytes, which the message gives as 2 × 16.
  EXPECT_EQ(error_of([&] { b.as_slice_mut<I64Pair>(2); }),
            "GPU backend error: a 32-byte access at offset 0 overruns a 16-byte Metal buffer");
  // `SIZE_MAX` floats overflow the byte count itself, which is reported apart from an overrun.
  EXPECT_EQ(error_of([&] { b.as_slice_mut<float>(SIZE_MAX); }),
            "GPU backend error: a Metal buffer view overflows `usize`");
  // The misaligned buffer starts 4 bytes past a 64-byte boundary: 4-byte floats still fit,
  // 8-byte-aligned `I64Pair` views are refused.
  standin::faults().misaligned = 1;
  GpuBuffer odd = GpuBuffer::allocate(device, 64);
  EXPECT_EQ(odd.as_slice_mut<float>(4).size(), 4u);
  EXPECT_EQ(error_of([&] { odd.as_slice_mut<I64Pair>(1); }), "GPU backend error: a Metal buffer is misaligned");
  standin::faults().allocations = 1;
  EXPECT_EQ(error_of([&] { GpuBuffer::allocate(device, 8); }),
            "GPU backend error: allocating a Metal buffer failed");
  standin::clear_faults();
}

TEST(BackendMetalContext, CallBuffersChunksAndCommandFailures) {
  api::Device& device = *ctx().device;
  // Per the expectations, `partials` holds 1024 bytes per column per 65536-row chunk: 65536 rows
  // give one chunk (10 × 1024), 65537 give two.
  EXPECT_EQ(CallBuffers::allocate(device, 65536, 10).partials.length(), 10u * 1024);
  EXPECT_EQ(CallBuffers::allocate(device, 65537, 10).partials.length(), 10u * 2 * 1024);
  EXPECT_EQ(CallBuffers::allocate(device, 3, 0).hist.length(), 16u);
  // The error fault marks the command buffer at commit, and `completed` turns its error text into
  // the message checked below.
  standin::faults().errors = 1;
  auto cb = command_buffer(ctx());
  cb->commit();
  EXPECT_EQ(error_of([&] { completed(*cb); }),
            "GPU backend error: a Metal command buffer failed: Internal Error (0000000e:Internal Error)");
  standin::faults().command_buffers = 1;
  EXPECT_EQ(error_of([&] { command_buffer(ctx()); }), "GPU backend error: creating a Metal command buffer failed");
  standin::faults().encoders = 1;
  auto cb2 = command_buffer(ctx());
  // The encoder fault fails at encoder creation, before any launch field is read, so an empty
  // `Launch` suffices.
  EXPECT_EQ(error_of([&] {
              encode(ctx(), *cb2, Launch{Kernel::HistGather, {}, {}, {}, {}, false});
            }),
            "GPU backend error: encoder creation failed");
  standin::clear_faults();
}

std::vector<GradStats> cpu_build(const data::GHistIndex& ix, std::span<const std::uint32_t> rows,
                                 std::span<const GradPair> grads) {
  // Reference histogram from `CpuBackend` into zero-initialized bins.
  std::vector<GradStats> h(ix.cuts.total_bins());
  tree::hist::CpuBackend().build(ix, rows, grads, h);
  return h;
}

std::vector<GradStats> device_build(tree::hist::HistogramBackend& b, const data::GHistIndex& ix,
                                    std::span<const std::uint32_t> rows, std::span<const GradPair> grads) {
  // The non-zero fill makes any bin a device build leaves unwritten show up as a mismatch.
  std::vector<GradStats> h(ix.cuts.total_bins(), GradStats{7.0, 7.0});  // overwritten
  b.build(ix, rows, grads, h);
  return h;
}

// Gradients on a grain of 2^-10 with both signs; `big` puts some at 2^37
// grains, which leaves split-piece counters room for fewer than 1024 rows.
std::vector<GradPair> grain_grads(std::size_t n, std::uint64_t seed, bool big = false) {
  rng::Rng r(seed);
  std::vector<GradPair> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    // `grad` lies in [-512, 512) on grains of 2^-10; `hess` lies in [0, 16) on grains of 2^-12.
    g[i].grad = std::ldexp(static_cast<float>(static_cast<std::int64_t>(r.below(1 << 20)) - (1 << 19)), -10);
    g[i].hess = std::ldexp(static_cast<float>(r.below(1 << 16)), -12);
    if (big && i % 101 == 0) g[i].grad = std::ldexp(1.0f, 27);
  }
  return g;
}

// Snapshots the counters at construction; each method gives the count since then.
struct Delta {
  HistogramCounts before = histogram_counts();
  std::uint64_t scan() const { return histogram_counts().register_scan - before.register_scan; }
  std::uint64_t scatter() const { return histogram_counts().scatter - before.scatter; }
  std::uint64_t cpu() const { return histogram_counts().cpu - before.cpu; }
};

TEST(BackendMetalHist, EqualsCpuOnBothPathsAndWidths) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> bins;
    Layout layout;
    bool wide;
    bool big;
    bool scatter;
  } cases[] = {
      {"scatter, dense u16 columns, 300 bins", {300, 7, 1, 40}, Layout::DenseColumns, false, false, true},
      {"scatter, sparse u16 columns", {300, 12}, Layout::SparseColumns, false, false, true},
      {"register u16: large grains", {300, 7, 1, 40}, Layout::DenseColumns, false, true, false},
      {"register u32: dense u32 columns", {300, 7, 1, 40}, Layout::DenseColumns, true, false, false},
      {"register u16: rows only, 17 features", std::vector<std::uint32_t>(17, 5), Layout::SparseRows, false, false,
       false},
      {"register u16: 65535 bins", {65000, 535}, Layout::SparseRows, false, false, false},
      {"register u32: 65536 bins", {65000, 536}, Layout::SparseRows, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n_rows = 9000;
    const data::GHistIndex ix = make_index(c.bins, n_rows, c.layout, c.wide, 11);
    const auto grads = grain_grads(n_rows, 5, c.big);
    auto b = new_hist_backend(ix);
    b->prepare(ix, grads);
    const Delta d;
    // 8191 rows are built by the CPU and 8192 by the device, bracketing the size cut. With the
    // full 9000 rows and the scattered node, that makes three device builds per case.
    for (std::size_t n : {std::size_t{8191}, std::size_t{8192}, n_rows}) {
      const auto rows = all_rows(n);
      EXPECT_TRUE(same_bits(device_build(*b, ix, rows, grads), cpu_build(ix, rows, grads))) << n << " rows";
    }
    const auto scattered = scattered_rows(n_rows, 0.95, 3);
    EXPECT_TRUE(same_bits(device_build(*b, ix, scattered, grads), cpu_build(ix, scattered, grads)));
    EXPECT_EQ(d.cpu(), 1u);  // 8191 rows
    // The case's `scatter` flag says which device path its three builds must take.
    EXPECT_EQ(c.scatter ? d.scatter() : d.scan(), 3u);
  }
  // Process-wide: no host write in any test so far touched a buffer a command buffer still used.
  EXPECT_EQ(standin::hazards(), 0u);
}

TEST(BackendMetalHist, ChunksOfLargeNodes) {
  // 65537 rows: two chunks, the second of one entry.
  for (Layout layout : {Layout::DenseColumns, Layout::SparseRows}) {
    const data::GHistIndex ix = make_index({40, 9}, 65537, layout, false, 4);
    const auto grads = grain_grads(65537, 8);
    auto b = new_hist_backend(ix);
    // 65536 rows fill one chunk exactly; 65537 add a second. Either way the node is one device
    // build.
    for (std::size_t n : {65536, 65537}) {
      const Delta d;
      const auto rows = all_rows(n);
      EXPECT_TRUE(same_bits(device_build(*b, ix, rows, grads), cpu_build(ix, rows, grads))) << n;
      EXPECT_EQ(d.scan() + d.scatter(), 1u);
    }
  }
}

TEST(BackendMetalHist, MismatchesAndFaultsGoToTheCpu) {
  const data::GHistIndex ix = make_index({64, 9}, 10000, Layout::DenseColumns, false, 2);
  const auto grads = grain_grads(10000, 6);
  auto b = new_hist_backend(ix);
  b->prepare(ix, grads);
  const auto rows = all_rows(9000);
  {
    const Delta d;
    // A gradient slice one row shorter than the dataset must fall back to the CPU.
    const std::vector<GradPair> short_slice(9999, GradPair{1.0f, 1.0f});
    EXPECT_TRUE(same_bits(device_build(*b, ix, rows, short_slice), cpu_build(ix, rows, short_slice)));
    auto awkward = awkward_grads(10000, 4);
    EXPECT_TRUE(same_bits(device_build(*b, ix, rows, awkward), cpu_build(ix, rows, awkward)));
    auto with_inf = grads;
    // An infinite hessian makes its domain non-finite, so the exactness gate fails and the CPU
    // builds.
    with_inf[3].hess = INFINITY;
    EXPECT_TRUE(same_bits(device_build(*b, ix, rows, with_inf), cpu_build(ix, rows, with_inf)));
    EXPECT_EQ(d.cpu(), 3u);
  }
  const auto want = cpu_build(ix, rows, grads);
  std::atomic<int>* faults[] = {&standin::faults().command_buffers, &standin::faults().encoders,
                                &standin::faults().errors};
  // Each fault in turn makes its call fall back to the CPU with identical bits, and the counter
  // reaching 0 shows the fault was actually met.
  for (std::atomic<int>* f : faults) {
    *f = 1;
    const Delta d;
    EXPECT_TRUE(same_bits(device_build(*b, ix, rows, grads), want));
    EXPECT_EQ(d.cpu(), 1u);
    EXPECT_EQ(f->load(), 0);  // the fault was met
  }
  // The next call runs on the device again.
  const Delta d;
  EXPECT_TRUE(same_bits(device_build(*b, ix, rows, grads), want));
  EXPECT_EQ(d.scatter(), 1u);
  standin::clear_faults();
}

TEST(BackendMetalHist, ConcurrentScatterBuilds) {
  const data::GHistIndex ix = make_index({300, 20, 5}, 20000, Layout::DenseColumns, false, 7);
  const auto grads = grain_grads(20000, 3);
  auto b = new_hist_backend(ix);
  b->prepare(ix, grads);
  std::vector<std::vector<std::uint32_t>> nodes;
  // Eight nodes of growing row fractions (0.5 up to 0.85), each built from its own thread on one
  // shared backend.
  for (std::uint64_t s = 0; s < 8; ++s) nodes.push_back(scattered_rows(20000, 0.5 + 0.05 * s, s));
  const Delta d;
  std::vector<std::vector<GradStats>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = device_build(*b, ix, nodes[i], grads); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(same_bits(got[i], cpu_build(ix, nodes[i], grads))) << i;
  // Every concurrent build stays on the scatter path, and no buffer was written while in use.
  EXPECT_EQ(d.scatter(), 8u);
  EXPECT_EQ(standin::hazards(), 0u);
}

// While the backend's only buffer set is in use (its command buffer
// completes late), a second call needs a new set; when that cannot be made
// the call is built by the CPU.
TEST(BackendMetalHist, ANewBufferSetThatFailsGoesToTheCpu) {
  const data::GHistIndex ix = make_index({64, 9}, 10000, Layout::DenseColumns, false, 2);
  const auto grads = grain_grads(10000, 6);
  auto b = new_hist_backend(ix);
  b->prepare(ix, grads);
  const auto rows = all_rows(9000);
  const auto want = cpu_build(ix, rows, grads);
  const Delta d;
  // `late` must be set before the first build commits; its command buffer then completes 400 ms
  // late, keeping the only buffer set in use.
  standin::faults().late_ms = 400;
  standin::faults().late = 1;
  std::vector<GradStats> first;
  std::thread slow([&] { first = device_build(*b, ix, rows, grads); });
  // The 100 ms pause gives the slow build time to commit. The test relies on this timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The allocation fault makes the second call's new buffer set fail, so that call falls back to
  // the CPU.
  standin::faults().allocations = 1;
  EXPECT_TRUE(same_bits(device_build(*b, ix, rows, grads), want));
  slow.join();
  EXPECT_TRUE(same_bits(first, want));
  // One CPU fallback (the second call) and one device build (the slow call).
  EXPECT_EQ(d.cpu(), 1u);
  EXPECT_EQ(d.scatter(), 1u);
  standin::clear_faults();
}

TEST(BackendMetalHist, ConstructionRefusals) {
  EXPECT_EQ(error_of([] { new_hist_backend(make_index({4}, 0, Layout::DenseColumns, false, 1)); }),
            "invalid data: the Metal backend needs a non-empty binned dataset");
  standin::faults().allocations = 1;
  // Unlike a failure during a build, an allocation failure during construction surfaces as an
  // error rather than a CPU fallback.
  EXPECT_EQ(error_of([] { new_hist_backend(make_index({4}, 10, Layout::DenseColumns, false, 1)); }),
            "GPU backend error: allocating a Metal buffer failed");
  standin::clear_faults();
}

}  // namespace
}  // namespace velmarind::backend::metal

namespace velmarind::training {
namespace {

using namespace velmarind::training::testing;

// Training on "metal" writes the same model bytes as on "cpu", in pools of
// 1 and 4 threads, and the device built some of the histograms.
TEST(BackendMetalTraining, SameModelBytesAsCpu) {
  const data::DMatrix d = make_data(Task::Regression, 20000, 5, 8);
  const std::string common = R"("objective": "reg:squarederror", "max_depth": 4, "eta": 0.3, "max_bin": 64)";
  const auto cpu = params_from("{" + common + R"(, "device": "cpu"})");
  const auto gpu = params_from("{" + common + R"(, "device": "metal"})");
  // The reference model bytes come from the "cpu" device in a pool of 2 threads, so the comparison
  // also spans pool sizes.
  const model::Bytes want = in_pool(2, [&] { return model::native::encode(api::train(cpu, d, 3)); });
  for (std::size_t threads : {1, 4}) {
    const backend::metal::HistogramCounts before = backend::metal::histogram_counts();
    const model::Bytes got = in_pool(threads, [&] { return model::native::encode(api::train(gpu, d, 3)); });
    EXPECT_TRUE(got == want) << threads << " threads";
    const backend::metal::HistogramCounts after = backend::metal::histogram_counts();
    // At least one histogram must have come from a device path, so the equality is not met by CPU
    // fallbacks alone.
    EXPECT_GT(after.scatter + after.register_scan - before.scatter - before.register_scan, 0u) << threads;
  }
}

}  // namespace
}  // namespace velmarind::training
