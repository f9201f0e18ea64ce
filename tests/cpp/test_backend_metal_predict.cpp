// Metal prediction on the host stand-in: margins equal the CPU's bit for
// bit on both kernels (narrow and full nodes), block cutting, the buffer
// pool, a failed prediction whose earlier block still runs, and a cancelled
// one.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "backend/metal/context.h"
#include "backend/metal/model.h"
#include "metal_standin/standin.h"
#include "model/rows.h"
#include "parallel/cancel.h"
#include "test_model_support.h"
#include "test_tree_support.h"

namespace velmarind::backend::metal {
namespace {

const bool STANDIN = (testing::use_device_source(standin::new_device), true);

using model::BoostedModel;
using model::Iterations;
using namespace velmarind::model::testing;

std::vector<float> cpu_margins(const BoostedModel& m, const data::DMatrix& x, const Iterations& it = {}) {
  return m.margins_of(model::Rows::of(x), it).values;
}

std::string error_of(auto&& f) {
  try {
    f();
  } catch (const VelmarindError& e) {
    return e.what();
  }
  return "";
}

TEST(BackendMetalPredict, MarginsEqualCpuOnRandomForests) {
  ASSERT_TRUE(STANDIN);
  const struct {
    const char* name;
    ModelShape shape;
    bool narrow;
  } cases[] = {
      {"weighted numeric", ModelShape{TreeShape{6, 6, 0.0, 0.2}, 1, 1, 5, true}, true},
      {"categorical", ModelShape{TreeShape{6, 5, 0.4, 0.2, 0, 0, 0}, 1, 1, 4, true}, false},
      {"unit weights", ModelShape{TreeShape{6, 4, 0.2, 0.2}, 1, 1, 3, false}, false},
      {"numeric, unit weights", ModelShape{TreeShape{6, 4, 0.0, 0.2}, 1, 1, 3, false}, true},
      {"three outputs, two parallel trees", ModelShape{TreeShape{6, 4, 0.2, 0.2}, 3, 2, 3, true}, false},
      {"vector leaves", ModelShape{TreeShape{6, 4, 0.2, 0.2, 3}, 3, 1, 3, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BoostedModel m = random_model(7, c.shape);
    const auto gpu = to_metal(m);
    EXPECT_EQ(gpu->narrow(), c.narrow);
    const std::vector<float> values = random_values(3, 700, 6);
    for (Storage s : {Storage::Dense, Storage::DenseSentinel, Storage::Csr}) {
      SCOPED_TRACE(storage_name(s));
      const data::DMatrix x = make_matrix(values, 700, 6, s);
      EXPECT_TRUE(same_bits(gpu->predict_margin(x, Iterations{}).values, cpu_margins(m, x)));
      const Iterations some = Iterations::between(1, 2);
      EXPECT_TRUE(same_bits(gpu->predict_margin(x, some).values, cpu_margins(m, x, some)));
    }
    // Base margins of rows or rows x outputs values.
    const std::size_t k = m.n_outputs;
    for (std::size_t len : {std::size_t{700}, 700 * k}) {
      const std::vector<float> base(len, 0.25f);
      const data::DMatrix x = make_matrix(values, 700, 6, Storage::Dense).with_base_margin(base);
      EXPECT_TRUE(same_bits(gpu->predict_margin(x, Iterations{}).values, cpu_margins(m, x)));
    }
  }
}

// A chain of `splits` splits down the left side: 2 x splits + 1 nodes.
tree::RegTree chain(std::size_t splits) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  std::size_t node = 0;
  for (std::size_t i = 0; i < splits; ++i) {
    node = t.expand(node, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{1.0f}}}, 0.5f, 0.5f,
                    0.25f, 0.5f)
               .first;
  }
  return t;
}

// One tree per edge-case leaf value, thresholds at -0.0 and +0.0, weights 0.5
// and 1.0; run on the narrow kernel and, with one tree too large for narrow
// nodes appended, on the full one.
TEST(BackendMetalPredict, EdgeValuesAndTreeSizesOnBothKernels) {
  const float leaves[] = {std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(),
                          -0.0f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::max(),
                          std::bit_cast<float>(0x7FA00001u)};
  BoostedModel m;
  m.n_features = 1;
  m.base_score = {0.0f};
  for (std::size_t i = 0; i < std::size(leaves); ++i) {
    tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
    t.expand(0,
             tree::NodeSplit{0, i % 3 == 0, tree::SplitRule{tree::SplitRule::Threshold{i % 2 == 0 ? -0.0f : 0.0f}}},
             leaves[i], 0.5f, leaves[(i + 1) % std::size(leaves)], 0.5f);
    m.push_tree_weighted(std::move(t), i % 2 == 0 ? 0.5f : 1.0f);
  }
  const std::vector<float> values = {0.0f, -0.0f, QNAN, 1e-45f, -1.0f, 2.0f};
  const data::DMatrix x = data::DMatrix::from_dense_vec(values, values.size(), 1);
  BoostedModel narrow = m;
  narrow.push_tree_weighted(chain(16383), 0.75f);  // 32767 nodes
  BoostedModel wide = m;
  wide.push_tree_weighted(chain(16384), 0.75f);  // 32769 nodes
  for (const BoostedModel* model : {&narrow, &wide}) {
    const auto gpu = to_metal(*model);
    EXPECT_EQ(gpu->narrow(), model == &narrow);
    for (std::size_t end = 1; end <= model->trees().size(); ++end) {
      const Iterations it = Iterations::between(0, end);
      EXPECT_TRUE(same_bits(gpu->predict_margin(x, it).values, cpu_margins(*model, x, it))) << end << " trees";
    }
  }
}

TEST(BackendMetalPredict, PlansAndRefusals) {
  const BoostedModel m = random_model(5, ModelShape{});
  const auto gpu = to_metal(m);
  const data::DMatrix x = make_matrix(random_values(1, 10, 6), 10, 6, Storage::Dense);
  const std::uint64_t before = standin::completed_command_buffers();
  const Iterations empty = Iterations::between(2, 2);
  EXPECT_TRUE(same_bits(gpu->predict_margin(x, empty).values, cpu_margins(m, x, empty)));
  EXPECT_EQ(standin::completed_command_buffers(), before);  // planned on the host
  const data::DMatrix wide = make_matrix(random_values(1, 10, 7), 10, 7, Storage::Dense);
  EXPECT_EQ(error_of([&] { gpu->predict_margin(wide, Iterations{}); }),
            "dimension mismatch: prediction feature count (expected 6, got 7)");
  BoostedModel linear = m;
  linear.linear = model::LinearModel{std::vector<float>(6, 0.0f), {0.0f}};
  EXPECT_EQ(
      error_of([&] { to_metal(linear); }),
      "incompatible model for `model`: gblinear models predict from their linear weights, not the tree forest");
  // A split column beyond the compact encoding: the CPU walks such a tree,
  // the GPU forest cannot hold it.
  const BoostedModel beyond = stump_beyond_the_compact_columns();
  EXPECT_EQ(error_of([&] { to_metal(beyond); }),
            "incompatible model for `model`: the GPU forest cannot hold this model: feature index 134217728 does "
            "not fit the compact split encoding");
}

TEST(BackendMetalPredict, BlockCuts) {
  const struct {
    std::size_t rows, count, block;
  } cases[] = {{0, 1, 0}, {10, 1, 10}, {262144, 1, 262144}, {262145, 2, 131073}, {2000000, 4, 500000}};
  for (const auto& c : cases) {
    const Blocks b = blocks_of(c.rows);
    EXPECT_EQ(b.count, c.count) << c.rows;
    EXPECT_EQ(b.rows, c.block) << c.rows;
  }
}

// Ten predictions at once, each of whose command buffers completes late,
// hold ten buffer sets; the pool keeps eight of them.
TEST(BackendMetalPredict, PoolKeepsEightSets) {
  const BoostedModel m = random_model(3, ModelShape{});
  const auto gpu = to_metal(m);
  const data::DMatrix x = make_matrix(random_values(2, 300, 6), 300, 6, Storage::Dense);
  const std::vector<float> want = cpu_margins(m, x);
  standin::faults().late_ms = 60;
  standin::faults().late = 10;
  std::vector<int> ok(10, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] { ok[t] = same_bits(gpu->predict_margin(x, Iterations{}).values, want) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  standin::clear_faults();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 10);
  EXPECT_EQ(gpu->pooled_sets(), 8u);
}

// Block 0 completes late and block 1 cannot get a command buffer: the
// prediction fails, its buffer set is returned only once block 0 is done,
// so a concurrent prediction that takes the set right away never writes a
// buffer block 0 still reads.
TEST(BackendMetalPredict, FailureAtBlockOneWhileBlockZeroRuns) {
  const BoostedModel m = random_model(4, ModelShape{TreeShape{3, 4, 0.0, 0.2}, 1, 1, 2, true});
  const std::size_t rows = 262145;
  const data::DMatrix x = make_matrix(random_values(5, rows, 3), rows, 3, Storage::Dense);
  const data::DMatrix small = make_matrix(random_values(6, 1000, 3), 1000, 3, Storage::Dense);
  const auto gpu = to_metal(m);
  const std::vector<float> want = cpu_margins(m, small);
  const std::uint64_t hazards = standin::hazards();
  standin::faults().late_ms = 300;
  standin::faults().late = 1;
  standin::faults().command_buffer_skip = 1;
  standin::faults().command_buffers = 1;
  EXPECT_EQ(error_of([&] { gpu->predict_margin(x, Iterations{}); }),
            "GPU backend error: creating a Metal command buffer failed");
  standin::clear_faults();
  std::vector<float> got;
  std::thread other([&] { got = gpu->predict_margin(small, Iterations{}).values; });
  other.join();
  EXPECT_TRUE(same_bits(got, want));
  EXPECT_EQ(standin::hazards(), hazards);
  // And the failed call's set serves a full prediction afterwards.
  EXPECT_TRUE(same_bits(gpu->predict_margin(x, Iterations{}).values, cpu_margins(m, x)));
}

// A cancelled prediction stops before its next block and gives its buffer
// set back once the blocks it committed are done.
TEST(BackendMetalPredict, CancelledPredictionStopsAtItsNextBlock) {
  const BoostedModel m = random_model(4, ModelShape{TreeShape{3, 4, 0.0, 0.2}, 1, 1, 2, true});
  const std::size_t rows = 262145;
  const data::DMatrix x = make_matrix(random_values(5, rows, 3), rows, 3, Storage::Dense);
  const auto gpu = to_metal(m);
  const std::uint64_t hazards = standin::hazards();
  {
    parallel::CancelToken token;
    token.cancel();
    const parallel::CancelScope scope(&token);
    EXPECT_THROW(gpu->predict_margin(x, Iterations{}), parallel::Cancelled);
  }
  EXPECT_TRUE(same_bits(gpu->predict_margin(x, Iterations{}).values, cpu_margins(m, x)));
  EXPECT_EQ(standin::hazards(), hazards);
  EXPECT_EQ(gpu->pooled_sets(), 1u);
}

TEST(BackendMetalPredict, OutputBufferBeyondFourGiBIsRefused) {
  BoostedModel m;
  m.n_features = 1;
  m.n_outputs = std::size_t{1} << 21;
  m.base_score.assign(m.n_outputs, 0.0f);
  const auto gpu = to_metal(m);
  const std::vector<float> values(1024, 1.0f);
  const data::DMatrix x = data::DMatrix::from_dense_vec(values, 1024, 1);
  EXPECT_EQ(error_of([&] { gpu->predict_margin(x, Iterations{}); }),
            "invalid data: GPU prediction needs an output buffer (1024 rows x 2097152 outputs) that exceeds 4 GiB");
}

}  // namespace
}  // namespace velmarind::backend::metal
