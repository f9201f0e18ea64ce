/*
 * Runs batch forest prediction on a WebGPU device. to_wgpu folds each tree's weight into a copy of
 * the compact forest's leaves, uploads it once and wraps it in WgpuModel. predict_margin gets a
 * tree range and starting margins from plan_margins. It then walks the matrix in blocks of
 * block_rows rows: each block is copied densely into a host buffer, uploaded with its starting
 * margins, run through the ForestPredict kernel and copied into one read-back buffer, which is
 * read once at the end. Per-call buffer sets are pooled under a mutex so repeated or concurrent
 * predictions can reuse them, and probe_addition_order runs the same kernel over a chain of
 * one-leaf trees.
 */
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "backend/shared.h"
#include "backend/wgpu/device/device.h"
#include "backend/wgpu/model.h"
#include "error/error.h"
#include "parallel/cancel.h"
#include "text/number.h"
#include "tree/compact.h"

namespace velmarind::backend::wgpu {

namespace device {

namespace {

// Cap on idle buffer sets one model keeps; checkin destroys any set returned beyond it.
constexpr std::size_t MAX_POOLED_SETS = 8;

// Uniform record of the predict kernel; the three trailing zero fields keep it at eight u32, the
// 32 bytes the args buffer is created with.
struct PredictArgs {
  std::uint32_t n_rows, n_cols, k, tree_begin, tree_end, soft, pad0, pad1;
};
// Per-tree record: root node index, output column for scalar-leaf models (0 in vector-leaf
// models), and 1 in `vector` when the tree's leaves index leaf vectors.
struct PTree {
  std::uint32_t root, output, vector, pad;
};

struct ForestBuffers {
  Buffer nodes, categories, leaf_vectors, trees;
};

// Sizing key of a buffer set: block_rows rows of cols floats per block, k outputs, and rows total
// rows for the read-back buffer.
struct Shape {
  std::size_t block_rows = 0, cols = 0, k = 0, rows = 0;
};

// One reusable set of per-call device buffers plus host staging rows; its bind group includes the
// model's forest buffers, so a set serves only the forest it was built with.
struct PredictBuffers {
  Shape shape;
  Buffer rows, margins, read_back, args;
  BindGroup group;
  std::vector<float> host;
};

std::unique_ptr<PredictBuffers> new_predict_buffers(const DeviceContext& ctx, const Locked& l,
                                                    const ForestBuffers& forest, const Shape& s) {
  auto set = std::make_unique<PredictBuffers>();
  set->shape = s;
  // Sizes in 64 bits for 4-byte floats, e.g. block_rows 1000, cols 20, k 3, rows 5000 gives 80000
  // row bytes, 12000 margin bytes and 60000 read-back bytes; only the read-back buffer spans the
  // whole call.
  const std::uint64_t row_bytes = std::uint64_t{s.block_rows} * s.cols * 4;
  const std::uint64_t margin_bytes = std::uint64_t{s.block_rows} * s.k * 4;
  const std::uint64_t all_bytes = std::uint64_t{s.k} * s.rows * 4;
  check_storage(ctx, "prediction rows", row_bytes);
  set->rows = create_buffer(ctx, l, "prediction rows", row_bytes, STORAGE_WRITTEN);
  check_storage(ctx, "prediction margins", margin_bytes);
  set->margins = create_buffer(ctx, l, "prediction margins", margin_bytes, STORAGE_RESULT);
  check_read_back(ctx, "prediction margins", all_bytes);
  set->read_back = create_buffer(ctx, l, "prediction margins", all_bytes, READ_BACK);
  set->args = create_buffer(ctx, l, "predict args", 32, UNIFORM);
  set->host.assign(s.block_rows * s.cols, 0.0f);
  // Binding order used with ForestPredict: args, the four forest buffers, then input rows and
  // output margins.
  const WGPUBuffer entries[] = {set->args.get(),           forest.nodes.get(), forest.categories.get(),
                                forest.leaf_vectors.get(), forest.trees.get(), set->rows.get(),
                                set->margins.get()};
  set->group = bind(ctx, l, Kernel::ForestPredict, entries);
  return set;
}

// One block of n rows starting at dataset row s: written, walked, and its
// margins copied into the read-back buffer at row s.
void run_block(PredictBuffers& set, const DeviceContext& ctx, const PredictArgs& args, std::span<const float> rows,
               std::span<const float> margins, std::size_t s) {
  const std::size_t n = args.n_rows;
  const std::size_t k = args.k;
  {
    // The three uploads share one Locked scope, which ends before the command is submitted and
    // waited on.
    const Locked l;
    write(ctx, l, set.rows.get(), 0, rows.data(), rows.size_bytes());
    // The margins buffer is rewritten each block with this block's slice of the plan's starting
    // margins.
    write(ctx, l, set.margins.get(), 0, margins.data(), margins.size_bytes());
    write_record(ctx, l, set.args.get(), args);
  }
  const auto [x, y] = linear_grid(n);
  const Dispatch pass[] = {{Kernel::ForestPredict, set.group.get(), x, y}};
  // Destination offset k*s*4 places blocks contiguously: with k 3, a block starting at row 1000
  // lands at byte 12000 and spans n*k*4 bytes.
  wait(ctx, run_command(ctx, "a wgpu command", pass,
                        Copy{set.margins.get(), set.read_back.get(), std::uint64_t{k} * s * 4, n * k * 4}));
}

// Reads the whole read-back buffer into `all`; read_back sets `unusable`, and predict_margin then
// keeps the set out of the pool.
void read_margins(PredictBuffers& set, const DeviceContext& ctx, std::span<float> all, bool& unusable) {
  read_back(ctx, set.read_back.get(), std::as_writable_bytes(all), unusable);
}

std::span<const std::byte> bytes_of(const auto& v) { return std::as_bytes(std::span(v)); }

ForestBuffers upload_forest(const DeviceContext& ctx, const Locked& l, std::span<const tree::CNode> nodes,
                            std::span<const std::uint32_t> categories, std::span<const float> leaf_vectors,
                            std::span<const PTree> trees) {
  ForestBuffers f;
  f.nodes = storage_init(ctx, l, "forest nodes", bytes_of(nodes));
  f.categories = storage_init(ctx, l, "forest categories", bytes_of(categories));
  f.leaf_vectors = storage_init(ctx, l, "forest leaf vectors", bytes_of(leaf_vectors));
  f.trees = storage_init(ctx, l, "forest trees", bytes_of(trees));
  return f;
}

// predict_margin is const yet refills the pool, so the pool and its mutex are mutable.
class WgpuModel final : public GpuModel {
 public:
  WgpuModel(model::BoostedModel m, std::shared_ptr<const DeviceContext> ctx, ForestBuffers forest)
      : model_(std::move(m)), ctx_(std::move(ctx)), forest_(std::move(forest)) {}

  const model::BoostedModel& model() const noexcept override { return model_; }
  model::Predictions<float> predict_margin(const data::DMatrix& matrix,
                                           const model::Iterations& iterations) const override;

 private:
  std::unique_ptr<PredictBuffers> checkout(const Shape& s) const;
  void checkin(std::unique_ptr<PredictBuffers> set) const;

  model::BoostedModel model_;
  std::shared_ptr<const DeviceContext> ctx_;
  ForestBuffers forest_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<PredictBuffers>> pool_;
};

// Takes a pooled set whose block and total row capacities are at least the request and whose cols
// and k match exactly, removing it by swap with the last entry; the lock is released before a new
// set is allocated under the device scope.
std::unique_ptr<PredictBuffers> WgpuModel::checkout(const Shape& s) const {
  {
    const std::lock_guard<std::mutex> lock(pool_mutex_);
    for (std::size_t i = 0; i < pool_.size(); ++i) {
      const Shape& have = pool_[i]->shape;
      if (have.block_rows >= s.block_rows && have.cols == s.cols && have.k == s.k && have.rows >= s.rows) {
        std::unique_ptr<PredictBuffers> set = std::move(pool_[i]);
        pool_[i] = std::move(pool_.back());
        pool_.pop_back();
        return set;
      }
    }
  }
  std::unique_ptr<PredictBuffers> set;
  scoped(*ctx_, "allocating prediction buffers",
         [&](const Locked& l) { set = new_predict_buffers(*ctx_, l, forest_, s); });
  return set;
}

void WgpuModel::checkin(std::unique_ptr<PredictBuffers> set) const {
  const std::lock_guard<std::mutex> lock(pool_mutex_);
  if (pool_.size() < MAX_POOLED_SETS) pool_.push_back(std::move(set));
}

model::Predictions<float> WgpuModel::predict_margin(const data::DMatrix& matrix,
                                                    const model::Iterations& iterations) const {
  // The plan is either finished predictions, returned as is, or a TreeJob with the tree range and
  // starting margins, k per row, which the final read-back overwrites.
  MarginPlan plan = plan_margins(model_, matrix, iterations);
  if (auto* ready = std::get_if<model::Predictions<float>>(&plan)) return std::move(*ready);
  TreeJob& job = std::get<TreeJob>(plan);
  const std::size_t n = matrix.n_rows();
  const std::size_t c = matrix.n_cols();
  const std::size_t k = model_.n_outputs;
  // LIMIT is 2^30 cells, 4 GiB of floats; the overflow builtin catches n*c wrapping before the
  // comparison.
  constexpr std::size_t LIMIT = std::size_t{1} << 30;
  std::size_t cells = 0;
  if (n > LIMIT || __builtin_mul_overflow(n, c, &cells) || cells > LIMIT) {
    throw invalid_data("data", "GPU prediction needs a dense row copy (" + std::to_string(n) + " rows x " +
                                   std::to_string(c) + " features) that exceeds 4 GiB");
  }
  // b is 0 when one row of c floats or k margins does not fit one storage binding.
  const std::size_t b = block_rows(n, c, k, ctx_->storage_binding_limit());
  if (b == 0) {
    throw invalid_data("data", "a row of " + std::to_string(c) + " features (or " + std::to_string(k) +
                                   " outputs) exceeds the wgpu adapter's storage binding limit");
  }
  // Sized with all n rows so the read-back buffer can hold every block.
  std::unique_ptr<PredictBuffers> set = checkout(Shape{b, c, k, n});
  bool unusable = false;
  try {
    // Any error string uncaptured() reports is raised before any block runs.
    if (std::optional<std::string> e = uncaptured()) {
      throw VelmarindError::gpu_backend("the wgpu device reported: " + *e);
    }
    // Blocks of b rows: n 10, b 4 runs blocks at rows 0, 4 and 8 of 4, 4 and 2 rows; cancellation
    // is checked before each.
    for (std::size_t s = 0; s < n; s += b) {
      parallel::check_cancel();
      const std::size_t rows = std::min(b, n - s);
      // A short last block uses only the first rows*c floats of the staging buffer.
      const std::span<float> host = std::span(set->host).first(rows * c);
      materialize_rows(matrix, s, host);
      const PredictArgs args{static_cast<std::uint32_t>(rows),
                             static_cast<std::uint32_t>(c),
                             static_cast<std::uint32_t>(k),
                             static_cast<std::uint32_t>(job.tree_begin),
                             static_cast<std::uint32_t>(job.tree_end),
                             0,
                             0,
                             0};
      run_block(*set, *ctx_, args, host, std::span<const float>(job.margins).subspan(s * k, rows * k), s);
    }
    read_margins(*set, *ctx_, job.margins, unusable);
  } catch (...) {
    if (!unusable) checkin(std::move(set));
    throw;
  }
  checkin(std::move(set));
  return model::Predictions<float>{std::move(job.margins), n, k};
}

}  // namespace

// Checks that the device adds tree outputs in the CPU's order: 18 single-leaf trees whose values
// sum left to right to exactly 0 on the CPU run over 64 rows, and each row's margin must match bit
// for bit. Returns a message on mismatch or on any exception, nullopt when all rows agree.
std::optional<std::string> probe_addition_order(const DeviceContext& ctx) {
  constexpr std::size_t LEAVES = 18;
  constexpr std::size_t ROWS = 64;
  std::vector<float> leaves;
  leaves.push_back(1.0f);
  // Sixteen equal small leaves between +1 and -1; only the CPU's in-order sum below is relied on,
  // and the probe is abandoned unless it is exactly 0.
  for (int i = 0; i < 16; ++i) leaves.push_back(std::bit_cast<float>(0x33800000u));
  leaves.push_back(-1.0f);
  float cpu = 0.0f;
  for (float v : leaves) cpu = cpu + v;
  if (cpu != 0.0f) return std::string("the CPU probe sum is not 0");
  try {
    std::vector<tree::CNode> nodes(LEAVES);
    std::vector<PTree> trees(LEAVES);
    for (std::size_t i = 0; i < LEAVES; ++i) {
      // Node i is the leaf of tree i and holds leaves[i]'s bits; tree i's root is node i.
      nodes[i] = tree::CNode{0, 0, static_cast<std::uint32_t>(i), std::bit_cast<std::uint32_t>(leaves[i])};
      trees[i] = PTree{static_cast<std::uint32_t>(i), 0, 0, 0};
    }
    const std::array<std::uint32_t, 4> categories{};
    ForestBuffers forest;
    std::unique_ptr<PredictBuffers> set;
    scoped(ctx, "allocating the addition chain", [&](const Locked& l) {
      forest.nodes = storage_init(ctx, l, "chain nodes", bytes_of(nodes));
      forest.categories = storage_init(ctx, l, "chain categories", bytes_of(categories));
      forest.leaf_vectors = storage_init(ctx, l, "chain leaf vectors", bytes_of(leaves));
      forest.trees = storage_init(ctx, l, "chain trees", bytes_of(trees));
      // One column, one output, 64 rows fitting a single block.
      set = new_predict_buffers(ctx, l, forest, Shape{ROWS, 1, 1, ROWS});
    });
    const std::vector<float> rows(ROWS, 0.0f);
    std::vector<float> margins(ROWS, 0.0f);
    // All 18 trees over zero rows and zero starting margins.
    run_block(*set, ctx, PredictArgs{ROWS, 1, 1, 0, LEAVES, 0, 0, 0}, rows, margins, 0);
    bool unusable = false;
    read_margins(*set, ctx, margins, unusable);
    for (float m : margins) {
      // Compared as bits, so a negative zero also counts as a mismatch.
      if (std::bit_cast<std::uint32_t>(m) != std::bit_cast<std::uint32_t>(cpu)) {
        return "the adapter " + ctx.adapter_name() + " reassociates float additions (a probe summed to " +
               text::format_f32(m) + " instead of " + text::format_f32(cpu) +
               "); its predictions could differ from the CPU's";
      }
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace device

// Copies the compact forest's nodes and leaf vectors, folds each tree's weight into them as f32
// products, builds the PTree table and uploads all four buffers.
std::shared_ptr<const GpuModel> to_wgpu(const model::BoostedModel& m) {
  const std::shared_ptr<const device::DeviceContext> ctx = device::device_context();
  // A context carrying a note is refused with that note as the message.
  if (ctx->note()) throw VelmarindError::gpu_backend(*ctx->note());
  check_forest_model(m);
  const tree::CompactForest& forest = m.compact_forest();
  std::vector<tree::CNode> nodes = forest.nodes;
  std::vector<float> leaf_vectors = forest.leaf_vectors;
  const std::size_t n_trees = forest.trees.size();
  const std::size_t k = m.n_outputs;
  std::vector<device::PTree> trees(n_trees);
  const bool vector_model = m.has_vector_leaves();
  for (std::size_t t = 0; t < n_trees; ++t) {
    const bool vector = m.trees()[t].size_leaf_vector > 1;
    trees[t] =
        device::PTree{forest.trees[t].root, vector_model ? 0u : static_cast<std::uint32_t>(m.output_of_tree(t)),
                      vector ? 1u : 0u, 0};
    const float w = m.tree_weight(t);
    // A weight of exactly 1 leaves the leaves unchanged, so the scan is skipped.
    if (w == 1.0f) continue;
    const std::size_t begin = forest.trees[t].root;
    // A tree's nodes run from its root to the next tree's root, or to the end of nodes for the
    // last tree.
    const std::size_t end = t + 1 < n_trees ? forest.trees[t + 1].root : nodes.size();
    for (std::size_t p = begin; p < end; ++p) {
      tree::CNode& node = nodes[p];
      // Only leaves, the nodes whose left index is their own, are scaled.
      if (node.left != p) continue;
      if (!vector) {
        // Scalar leaf: the f32 in aux is multiplied by w, e.g. w 0.5 turns 0.3f into the f32
        // nearest 0.15.
        node.aux = std::bit_cast<std::uint32_t>(w * std::bit_cast<float>(node.aux));
      } else {
        // Vector leaf: aux is the offset of k consecutive values in leaf_vectors, each scaled by
        // w.
        for (std::size_t j = 0; j < k; ++j) leaf_vectors[node.aux + j] = w * leaf_vectors[node.aux + j];
      }
    }
  }
  device::ForestBuffers buffers;
  device::scoped(*ctx, "uploading the forest", [&](const device::Locked& l) {
    buffers = device::upload_forest(*ctx, l, nodes, forest.categories, leaf_vectors, trees);
  });
  return std::make_shared<device::WgpuModel>(m, ctx, std::move(buffers));
}

}  // namespace velmarind::backend::wgpu
