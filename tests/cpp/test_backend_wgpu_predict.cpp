// WebGPU prediction on a real device: margins equal the CPU's bit for bit
// on random forests (categorical splits, vector leaves, tree weights,
// missing values, -0.0), exact float addition on edge-case values, the
// margin plan, block sizes and refusals; and concurrent histograms and
// predictions in which one command is made invalid. Device tests are
// skipped, quoting the context's failure, without a WebGPU adapter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "backend/shared.h"
#include "backend/wgpu/context.h"
#include "backend/wgpu/hist.h"
#include "backend/wgpu/model.h"
#include "error/error.h"
#include "model/rows.h"
#include "parallel/cancel.h"
#include "test_model_support.h"
#include "test_tree_support.h"

namespace velmarind::backend::wgpu {
namespace {

using model::BoostedModel;
using model::Iterations;
using namespace velmarind::model::testing;

// Skips the test, quoting the context's stored failure, when no WebGPU device exists. The
// do/while(false) wrapper makes the macro one statement.
#define SKIP_WITHOUT_WGPU()                                                                        \
  do {                                                                                             \
    if (!force_context().context) GTEST_SKIP() << "no WebGPU device: " << force_context().failure; \
  } while (false)

// The reference result is the model's own walk over a rows view of the same matrix. It takes the
// same Iterations as the device call, so both sides use the same trees.
std::vector<float> cpu_margins(const BoostedModel& m, const data::DMatrix& x, const Iterations& it = {}) {
  return m.margins_of(model::Rows::of(x), it).values;
}

// soft_add takes two float bit patterns and must return exactly the bits of the host's float
// addition. 300000 drawn pairs are checked, and the first mismatch stops the test and prints both
// operands in hex.
TEST(BackendWgpuPredict, SoftAddEqualsHostAddition) {
  // Edge-case values mixed with random bit patterns of every class.
  const std::uint32_t edge_bits[] = {0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007FFFFFu,
                                     0x00800000u, 0x80800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x7F800000u,
                                     0xFF800000u, 0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFA12345u,
                                     0x3F800000u, 0xBF800000u, 0x33800000u, 0x4B000000u, 0xCB000001u};
  rng::Rng r(99);
  // Each draw picks one of four sources. Picks 0–1 take an entry of the edge table, 2–3 take
  // random low 24 bits, 4–5 take values near a fixed base, and 6–9 take any 32-bit pattern. That
  // gives 20%, 20%, 20% and 40%.
  auto draw = [&]() -> std::uint32_t {
    const std::uint64_t pick = r.below(10);
    if (pick < 2) return edge_bits[r.below(std::size(edge_bits))];
    // Only the low 24 bits are random, with the sign bit set half the time, so these operands keep
    // the smallest exponent fields.
    if (pick < 4) return static_cast<std::uint32_t>(r.below(0x01000000u)) | (r.below(2) != 0 ? 0x80000000u : 0u);
    if (pick < 6) {  // close exponents, so sums cancel
      return (0x3F000000u + static_cast<std::uint32_t>(r.below(0x01000000u))) |
             (r.below(2) != 0 ? 0x80000000u : 0u);
    }
    // A full 32-bit draw can produce any pattern, NaNs with arbitrary payloads included.
    return static_cast<std::uint32_t>(r.below(std::uint64_t{1} << 32));
  };
  std::size_t checked = 0;
  for (int i = 0; i < 300000; ++i) {
    const std::uint32_t a = draw();
    const std::uint32_t b = draw();
    const float host = std::bit_cast<float>(a) + std::bit_cast<float>(b);
    ASSERT_EQ(soft_add(a, b), std::bit_cast<std::uint32_t>(host)) << std::hex << a << " + " << b;
    ++checked;
  }
  EXPECT_EQ(checked, 300000u);
  // The cases the device relies on.
  EXPECT_EQ(soft_add(0x00000000u, 0x80000000u), 0x00000000u);
  EXPECT_EQ(soft_add(0x80000000u, 0x80000000u), 0x80000000u);
  EXPECT_EQ(soft_add(0x3F800000u, 0xBF800000u), 0x00000000u);
  EXPECT_EQ(soft_add(0x7F800000u, 0xFF800000u), 0xFFC00000u);
  EXPECT_EQ(soft_add(0x3F800000u, 0x7F800001u), 0x7FC00001u);
}

// The expected values agree with LIMIT / (4 × the second argument) rounded down, capped at 262144
// rows and at the row count. For example, 134217728 / 4000 gives 33554. When a single row exceeds
// LIMIT, as with 40000000, the result is 0 rows.
TEST(BackendWgpuPredict, BlockRows) {
  constexpr std::uint64_t LIMIT = 134217728;
  EXPECT_EQ(block_rows(300000, 1000, 1, LIMIT), 33554u);
  EXPECT_EQ(block_rows(300000, 10, 1, LIMIT), 262144u);
  EXPECT_EQ(block_rows(5, 10, 1, LIMIT), 5u);
  EXPECT_EQ(block_rows(5, 40000000, 1, LIMIT), 0u);
}

// Every shape is checked on dense, sentinel-dense and CSR storage of the same 700 × 6 values. Each
// is checked both for the whole forest and for the half-open tree range [1, 2).
TEST(BackendWgpuPredict, MarginsEqualCpuOnRandomForests) {
  SKIP_WITHOUT_WGPU();
  const struct {
    const char* name;
    ModelShape shape;
  } cases[] = {
      {"weighted numeric", ModelShape{TreeShape{6, 6, 0.0, 0.2}, 1, 1, 5, true}},
      {"categorical", ModelShape{TreeShape{6, 5, 0.4, 0.2, 0, 0, 0}, 1, 1, 4, true}},
      {"unit weights", ModelShape{TreeShape{6, 4, 0.2, 0.2}, 1, 1, 3, false}},
      {"three outputs, two parallel trees", ModelShape{TreeShape{6, 4, 0.2, 0.2}, 3, 2, 3, true}},
      {"vector leaves", ModelShape{TreeShape{6, 4, 0.2, 0.2, 3}, 3, 1, 3, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BoostedModel m = random_model(7, c.shape);
    const auto gpu = to_wgpu(m);
    const std::vector<float> values = random_values(3, 700, 6);
    for (Storage s : {Storage::Dense, Storage::DenseSentinel, Storage::Csr}) {
      SCOPED_TRACE(storage_name(s));
      const data::DMatrix x = make_matrix(values, 700, 6, s);
      EXPECT_TRUE(same_bits(gpu->predict_margin(x, Iterations{}).values, cpu_margins(m, x)));
      const Iterations some = Iterations::between(1, 2);
      EXPECT_TRUE(same_bits(gpu->predict_margin(x, some).values, cpu_margins(m, x, some)));
    }
  }
}

// The token is cancelled before the call, and the scope makes it current, so predict_margin throws
// Cancelled. Once the scope ends, the same resident model must still give the CPU's margins.
TEST(BackendWgpuPredict, CancelledPredictionStopsAndKeepsItsBuffers) {
  SKIP_WITHOUT_WGPU();
  const BoostedModel m = random_model(7, ModelShape{TreeShape{6, 4, 0.2, 0.2}, 1, 1, 3, false});
  const auto gpu = to_wgpu(m);
  const data::DMatrix x = make_matrix(random_values(3, 700, 6), 700, 6, Storage::Dense);
  {
    parallel::CancelToken token;
    token.cancel();
    const parallel::CancelScope scope(&token);
    EXPECT_THROW(gpu->predict_margin(x, Iterations{}), parallel::Cancelled);
  }
  EXPECT_TRUE(same_bits(gpu->predict_margin(x, Iterations{}).values, cpu_margins(m, x)));
}

// One tree per edge-case leaf value, weights 0.5 and 1.0, on initial margins
// that make every addition reach the integer emulation.
TEST(BackendWgpuPredict, EdgeValuesAndThresholdsMatchCpu) {
  SKIP_WITHOUT_WGPU();
  const float leaves[] = {std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(),
                          -0.0f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::max(),
                          std::bit_cast<float>(0x7FA00001u)};
  BoostedModel m;
  m.n_features = 1;
  m.base_score = {0.0f};
  // Tree i puts leaf i on the left and leaf i+1 (wrapping to 0) on the right. Its weight
  // alternates between 0.5 and 1.0, and the boolean split flag is true for trees 0 and 3.
  for (std::size_t i = 0; i < std::size(leaves); ++i) {
    tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
    // A split at -0.0 (i even) or +0.0 (i odd): both keys are +0.0's.
    t.expand(0,
             tree::NodeSplit{0, i % 3 == 0, tree::SplitRule{tree::SplitRule::Threshold{i % 2 == 0 ? -0.0f : 0.0f}}},
             leaves[i], 0.5f, leaves[(i + 1) % std::size(leaves)], 0.5f);
    m.push_tree_weighted(std::move(t), i % 2 == 0 ? 0.5f : 1.0f);
  }
  // The rows cover both zeros, a NaN, a tiny subnormal and values on either side of the zero
  // threshold, so every split direction is used.
  const std::vector<float> values = {0.0f, -0.0f, QNAN, 1e-45f, -1.0f, 2.0f};
  const data::DMatrix x = data::DMatrix::from_dense_vec(values, values.size(), 1);
  const auto gpu = to_wgpu(m);
  // Each prefix [0, end) is compared, so a mismatch is pinned to the first tree whose addition
  // differs.
  for (std::size_t end = 1; end <= std::size(leaves); ++end) {
    const Iterations it = Iterations::between(0, end);
    EXPECT_TRUE(same_bits(gpu->predict_margin(x, it).values, cpu_margins(m, x, it))) << end << " trees";
  }
  // The smallest subnormal alone on a margin of 0.0 stays that subnormal
  // (tree 1, weight 1.0, left leaf).
  const Iterations second = Iterations::between(1, 2);
  const std::vector<float> one = {-1.0f};
  const data::DMatrix left = data::DMatrix::from_dense_vec(one, 1, 1);
  // The margin is compared as bits, so a flush to zero or a lost sign would fail even though it
  // compares equal as a float.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(gpu->predict_margin(left, second).values[0]),
            std::bit_cast<std::uint32_t>(leaves[1]));
}

// The empty range [2, 2) must still equal the CPU's margins. A matrix with 7 features, against the
// model's 6, is refused with the count mismatch.
TEST(BackendWgpuPredict, PlansWithoutDeviceWork) {
  SKIP_WITHOUT_WGPU();
  const BoostedModel m = random_model(5, ModelShape{});
  const auto gpu = to_wgpu(m);
  const data::DMatrix x = make_matrix(random_values(1, 10, 6), 10, 6, Storage::Dense);
  const Iterations empty = Iterations::between(2, 2);
  EXPECT_TRUE(same_bits(gpu->predict_margin(x, empty).values, cpu_margins(m, x, empty)));
  const data::DMatrix wide = make_matrix(random_values(1, 10, 7), 10, 7, Storage::Dense);
  EXPECT_EQ(error_of([&] { gpu->predict_margin(wide, Iterations{}); }),
            "dimension mismatch: prediction feature count (expected 6, got 7)");
}

// Not skipped without a device: check_forest_model is run directly on the model. A model carrying
// linear weights is refused, as is one whose split column cannot be encoded.
TEST(BackendWgpuPredict, RefusesModelsOutsideTheForest) {
  BoostedModel linear = random_model(5, ModelShape{});
  linear.linear = model::LinearModel{std::vector<float>(6, 0.0f), {0.0f}};
  EXPECT_EQ(
      error_of([&] { check_forest_model(linear); }),
      "incompatible model for `model`: gblinear models predict from their linear weights, not the tree forest");
  // A split column beyond the compact encoding: the CPU walks such a tree,
  // the GPU forest cannot hold it.
  const BoostedModel beyond = stump_beyond_the_compact_columns();
  EXPECT_EQ(error_of([&] { check_forest_model(beyond); }),
            "incompatible model for `model`: the GPU forest cannot hold this model: feature index 134217728 does "
            "not fit the compact split encoding");
}

// Eight threads build histograms and predict at once; one prediction's
// command is made invalid: only that call fails, every histogram still
// equals the CPU's, and the process lives.
TEST(BackendWgpuPredict, OneBrokenCommandAmongConcurrentCalls) {
  SKIP_WITHOUT_WGPU();
  using tree::testing::all_rows;
  using tree::testing::Layout;
  using tree::testing::make_index;
  // Gradients are the integers −3..3 with unit hessians, so every bin sum is exact whichever order
  // the device adds in.
  const data::GHistIndex ix = make_index({100, 50}, 9000, Layout::DenseColumns, false, 4);
  std::vector<data::GradPair> grads(9000);
  for (std::size_t i = 0; i < grads.size(); ++i) grads[i] = {static_cast<float>(i % 7) - 3.0f, 1.0f};
  auto hist = new_hist_backend(ix);
  hist->prepare(ix, grads);
  const auto rows = all_rows(9000);
  // The CPU histogram is built once, before the threads start, and every thread's result is
  // compared to it.
  std::vector<tree::GradStats> expected(ix.cuts.total_bins());
  tree::hist::CpuBackend().build(ix, rows, grads, expected);
  const BoostedModel m = random_model(9, ModelShape{});
  const auto gpu = to_wgpu(m);
  const data::DMatrix x = make_matrix(random_values(2, 300, 6), 300, 6, Storage::Dense);
  const std::vector<float> want = cpu_margins(m, x);
  // Each thread writes only its own slot in errors, hist_ok and predict_ok, so no lock is needed.
  // The join before the checks makes the writes visible.
  std::vector<std::string> errors(8);
  std::vector<int> hist_ok(8, 0), predict_ok(8, 0);
  const HistogramCounts before = histogram_counts();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        std::vector<tree::GradStats> h(ix.cuts.total_bins());
        hist->build(ix, rows, grads, h);
        hist_ok[t] += tree::testing::same_bits(h, expected) ? 1 : 0;
        // Only thread 3, in round 1, breaks the next command, right before its own prediction. The
        // checks below require that this break hits that prediction alone.
        if (t == 3 && round == 1) testing::break_next_command();
        try {
          predict_ok[t] += same_bits(gpu->predict_margin(x, Iterations{}).values, want) ? 1 : 0;
        } catch (const VelmarindError& e) {
          errors[t] = e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(hist_ok[t], 3) << "thread " << t;
    // Thread 3 gets two good predictions out of three. Every other thread gets all three and
    // records no error.
    EXPECT_EQ(predict_ok[t], t == 3 ? 2 : 3) << "thread " << t;
    if (t != 3) {
      EXPECT_EQ(errors[t], "") << "thread " << t;
    }
  }
  // rfind at position 0 checks a prefix; the device's own text follows it.
  EXPECT_EQ(errors[3].rfind("GPU backend error: a wgpu command failed: ", 0), 0u) << errors[3];
  // 8 threads × 3 rounds give 24 histograms, all built on the device. The broken command sent none
  // of them to the CPU.
  EXPECT_EQ(histogram_counts().device - before.device, 24u);
  // The broken command must not leave an uncaptured device error behind.
  EXPECT_FALSE(uncaptured_error().has_value());
}

}  // namespace
}  // namespace velmarind::backend::wgpu

namespace velmarind::backend::wgpu {
namespace {

// The checks of the child process of UncapturedErrorFailsLaterCalls: exits
// 0 when every one holds, else with the number of the first that failed.
[[noreturn]] void after_uncaptured_error() {
  using tree::testing::all_rows;
  using tree::testing::Layout;
  using tree::testing::make_index;
  const data::GHistIndex ix = make_index({30}, 9000, Layout::DenseColumns, false, 4);
  const std::vector<data::GradPair> grads(9000, data::GradPair{1.0f, 1.0f});
  auto hist = new_hist_backend(ix);
  const BoostedModel m = random_model(9, ModelShape{});
  const auto gpu = to_wgpu(m);
  // The error is raised after the backends are built. Exit code 2 means no error text was
  // recorded.
  testing::raise_uncaptured_error();
  const std::optional<std::string> text = uncaptured_error();
  if (!text || text->empty()) std::exit(2);
  // Histograms fall back to the CPU, with the CPU's result.
  const HistogramCounts before = histogram_counts();
  std::vector<tree::GradStats> h(ix.cuts.total_bins()), want(ix.cuts.total_bins());
  hist->build(ix, all_rows(9000), grads, h);
  tree::hist::CpuBackend().build(ix, all_rows(9000), grads, want);
  if (!tree::testing::same_bits(h, want)) std::exit(3);
  // Exactly one histogram is counted as a failure fallback, and its bits equal the CPU's
  // (otherwise exit 3 or 4).
  if (histogram_counts().failure != before.failure + 1) std::exit(4);
  // Predictions fail with the device's report.
  const data::DMatrix x = make_matrix(random_values(2, 30, 6), 30, 6, Storage::Dense);
  const std::string error = error_of([&] { gpu->predict_margin(x, Iterations{}); });
  // The prediction error must quote the recorded device text verbatim.
  if (error != "GPU backend error: the wgpu device reported: " + *text) std::exit(5);
  std::exit(0);
}

// The child of AdditionNoteRefusesResidentModels.
[[noreturn]] void with_forced_note() {
  const std::string note = "the adapter X reassociates float additions";
  // With the note forced, building a resident model is refused, and the note is the error message.
  testing::force_addition_note(note);
  const BoostedModel m = random_model(9, ModelShape{});
  if (error_of([&] { to_wgpu(m); }) != "GPU backend error: " + note) std::exit(2);
  // Histograms still run on the device.
  using tree::testing::all_rows;
  const data::GHistIndex ix = tree::testing::make_index({30}, 9000, tree::testing::Layout::DenseColumns, false, 4);
  const std::vector<data::GradPair> grads(9000, data::GradPair{1.0f, 1.0f});
  auto hist = new_hist_backend(ix);
  const HistogramCounts before = histogram_counts();
  std::vector<tree::GradStats> h(ix.cuts.total_bins());
  hist->build(ix, all_rows(9000), grads, h);
  // The note does not stop histograms: the device count rises by exactly one.
  if (histogram_counts().device != before.device + 1) std::exit(3);
  std::exit(0);
}

TEST(BackendWgpuPredict, AdditionNoteRefusesResidentModels) {
  SKIP_WITHOUT_WGPU();
  // The "threadsafe" death-test style re-runs the test binary for the child instead of forking
  // this process, whose WebGPU context has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only when every check passes. Any other code names the first check that
  // failed.
  EXPECT_EXIT(with_forced_note(), ::testing::ExitedWithCode(0), "");
}

TEST(BackendWgpuPredict, UncapturedErrorFailsLaterCalls) {
  SKIP_WITHOUT_WGPU();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(after_uncaptured_error(), ::testing::ExitedWithCode(0), "");
}

// A forked child neither sees the parent's context nor predicts through a
// model resident on it: the device's threads and its lock do not survive
// the fork. The child fails cleanly instead of hanging.
TEST(BackendWgpuPredict, ForkedChildRefusesTheParentsDevice) {
  SKIP_WITHOUT_WGPU();
  const BoostedModel m = random_model(7, ModelShape{TreeShape{6, 3, 0.2, 0.2}, 1, 1, 2, false});
  const auto gpu = to_wgpu(m);
  const data::DMatrix x = make_matrix(random_values(3, 50, 6), 50, 6, Storage::Dense);
  const std::string forked =
      "the WebGPU context belongs to the process that created it; a forked child cannot use it";
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child must see no context, with exactly the fork failure stored. Its prediction must throw
  // a VelmarindError quoting that text. Codes 1–4 mark which check failed.
  if (child == 0) {
    int code = 0;
    if (force_context().context || force_context().failure != forked) code = 1;
    try {
      (void)gpu->predict_margin(x, Iterations{});
      code = 2;
    } catch (const VelmarindError& e) {
      if (std::string(e.what()).find(forked) == std::string::npos) code = 3;
    } catch (...) {
      code = 4;
    }
    // _exit skips the child's atexit handlers and static destructors, so the child never tears
    // down device objects copied from the parent.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child must have exited normally, not hung or been killed, and with code 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's context is untouched.
  EXPECT_TRUE(same_bits(gpu->predict_margin(x, Iterations{}).values, cpu_margins(m, x)));
}

}  // namespace
}  // namespace velmarind::backend::wgpu
