/*
 * Uploads a boosted model's compact forest to the device once and predicts raw margins with it.
 * The constructor always uploads the general node arrays and per-tree records. For a single-output
 * model whose trees all meet the narrow conditions, it also uploads an 8-byte node form, which
 * encode_block then prefers. predict_margin takes initial margins from plan_margins and cuts rows
 * into up to 4 blocks. It fills two row buffers in turn, with at most two command buffers in
 * flight, and copies back one shared output buffer. Buffer sets are pooled under a mutex, at most
 * 8.
 */
#include "backend/metal/model.h"

#include <bit>
#include <deque>
#include <mutex>
#include <vector>

#include "backend/metal/context.h"
#include "backend/shared.h"
#include "error/error.h"
#include "parallel/cancel.h"
#include "tree/compact.h"

namespace velmarind::backend::metal {

namespace {

// Rows are cut into at most 4 blocks of about 262144. LIMIT caps both outputs and dense row cells
// at 2^30 floats, that is 4 GiB.
constexpr std::size_t MAX_POOLED_SETS = 8;
constexpr std::size_t BLOCK_TARGET = 262144;
constexpr std::size_t MAX_BLOCKS = 4;
constexpr std::size_t LIMIT = std::size_t{1} << 30;
// Narrow packed word: bits 0-14 hold the left child's offset within its tree and bits 15-29 the
// feature, both below 32768. Bit 30 is MIRRORED and bit 31 LEAF, so the fields never overlap.
constexpr std::uint32_t NARROW_NODES = 32768;
constexpr std::uint32_t LEAF = 0x80000000u;
constexpr std::uint32_t MIRRORED = 0x40000000u;

// Per-tree record of the general kernel: root node index, weight, output column (0 for vector-leaf
// models), and 1 when the tree has vector leaves.
struct PTree {
  std::uint32_t root;
  float weight;
  std::uint32_t output;
  std::uint32_t vector;
};
struct PTree8 {
  std::uint32_t root;
  float weight;
};
struct NarrowNode {
  std::uint32_t value;
  std::uint32_t packed;
};
struct PredictArgs {
  std::uint32_t n_rows, n_cols, k, tree_begin, tree_end;
};
struct PredictArgs8 {
  std::uint32_t n_rows, n_cols, tree_begin, tree_end;
};

// These byte views alias their source, which must outlive the write or encode that reads them.
template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span<const T>(v));
}
template <class T>
std::span<const std::byte> record(const T& v) {
  return std::as_bytes(std::span<const T, 1>(&v, 1));
}

GpuBuffer upload(api::Device& device, std::span<const std::byte> bytes) {
  GpuBuffer b = GpuBuffer::allocate(device, bytes.size());
  b.write(0, bytes);
  return b;
}

// The narrow form of a single-output forest, or nothing when a tree breaks
// one of its conditions.
std::optional<std::pair<std::vector<NarrowNode>, std::vector<PTree8>>> narrow_arena(
    const model::BoostedModel& m, const tree::CompactForest& forest) {
  std::vector<NarrowNode> nodes;
  std::vector<PTree8> trees;
  const std::size_t n_trees = forest.trees.size();
  for (std::size_t t = 0; t < n_trees; ++t) {
    // A tree's nodes run from its root to the next tree's root, or to the end of the arena for the
    // last tree.
    const std::size_t begin = forest.trees[t].root;
    const std::size_t end = t + 1 < n_trees ? forest.trees[t + 1].root : forest.nodes.size();
    // Any tree with vector leaves, or with 32768 or more nodes, sends the whole forest to the
    // general form.
    if (m.trees()[t].size_leaf_vector > 1 || end - begin >= NARROW_NODES) return std::nullopt;
    // Nodes are copied one for one, so a tree's narrow root is the node count so far, and left
    // offsets stay relative to it.
    trees.push_back(PTree8{static_cast<std::uint32_t>(nodes.size()), m.tree_weight(t)});
    for (std::size_t p = begin; p < end; ++p) {
      const tree::CNode& n = forest.nodes[p];
      // A node whose left child is itself is a leaf; its aux goes over unchanged as the value.
      if (n.left == p) {
        nodes.push_back(NarrowNode{n.aux, LEAF});
        continue;
      }
      const std::uint32_t feature = n.slot / 32;
      // An inner node with a set low aux bit, a feature of 32768 or more, or a key of 0 also rules
      // out the narrow form.
      if ((n.aux & 1u) != 0 || feature >= NARROW_NODES || n.key == 0) return std::nullopt;
      // Keys with the top bit set lose that bit, and all others are inverted: 0x80000005 gives 5,
      // and 0x00000003 gives 0xFFFFFFFC.
      const std::uint32_t threshold = (n.key & 0x80000000u) != 0 ? n.key ^ 0x80000000u : ~n.key;
      const std::uint32_t mirrored = (n.slot & 16u) != 0 ? MIRRORED : 0u;
      // Take a tree starting at node 100, with left child 103 and slot 240 (feature 7, bit 16
      // set). Its packed word is 3 | 7 << 15 | MIRRORED.
      nodes.push_back(NarrowNode{threshold, static_cast<std::uint32_t>(n.left - begin) | feature << 15 | mirrored});
    }
  }
  return std::make_pair(std::move(nodes), std::move(trees));
}

// The two row buffers alternate by block parity, so the host fills one while the device may still
// read the other. out holds every row's outputs.
struct PredictBuffers {
  GpuBuffer rows[2];
  GpuBuffer out;
};

class MetalModel final : public GpuModel {
 public:
  MetalModel(model::BoostedModel m, std::shared_ptr<const MetalContext> ctx);

  const model::BoostedModel& model() const noexcept override { return model_; }
  model::Predictions<float> predict_margin(const data::DMatrix& matrix,
                                           const model::Iterations& iterations) const override;
  bool narrow() const noexcept override { return narrow_nodes_.has_value(); }
  std::size_t pooled_sets() const override {
    const std::lock_guard<std::mutex> lock(pool_mutex_);
    return pool_.size();
  }

 private:
  std::unique_ptr<PredictBuffers> checkout(std::size_t row_bytes, std::size_t out_bytes) const;
  void checkin(std::unique_ptr<PredictBuffers> set) const;
  void encode_block(api::CommandBuffer& cb, const PredictBuffers& set, std::size_t b, std::size_t block_rows,
                    std::size_t n, std::size_t cols, const TreeJob& job) const;

  model::BoostedModel model_;
  std::shared_ptr<const MetalContext> ctx_;
  std::optional<GpuBuffer> nodes_, categories_, leaf_vectors_, trees_;
  std::optional<GpuBuffer> narrow_nodes_, narrow_trees_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<PredictBuffers>> pool_;
};

MetalModel::MetalModel(model::BoostedModel m, std::shared_ptr<const MetalContext> c)
    : model_(std::move(m)), ctx_(std::move(c)) {
  const tree::CompactForest& forest = model_.compact_forest();
  api::Device& device = *ctx_->device;
  const std::size_t n_trees = forest.trees.size();
  const bool vector_model = model_.has_vector_leaves();
  // The narrow form is tried only for single-output models; the general arrays are uploaded
  // regardless.
  if (model_.n_outputs == 1) {
    if (auto arena = narrow_arena(model_, forest)) {
      narrow_nodes_ = upload(device, bytes_of(arena->first));
      narrow_trees_ = upload(device, bytes_of(arena->second));
    }
  }
  std::vector<PTree> trees(n_trees);
  for (std::size_t t = 0; t < n_trees; ++t) {
    trees[t] = PTree{forest.trees[t].root, model_.tree_weight(t),
                     vector_model ? 0u : static_cast<std::uint32_t>(model_.output_of_tree(t)),
                     model_.trees()[t].size_leaf_vector > 1 ? 1u : 0u};
  }
  nodes_ = upload(device, bytes_of(forest.nodes));
  categories_ = upload(device, bytes_of(forest.categories));
  leaf_vectors_ = upload(device, bytes_of(forest.leaf_vectors));
  trees_ = upload(device, bytes_of(trees));
}

// Takes the first pooled set whose three buffers are all large enough and removes it by moving the
// last entry into its place. Otherwise it allocates a fresh set outside the lock.
std::unique_ptr<PredictBuffers> MetalModel::checkout(std::size_t row_bytes, std::size_t out_bytes) const {
  {
    const std::lock_guard<std::mutex> lock(pool_mutex_);
    for (std::size_t i = 0; i < pool_.size(); ++i) {
      const PredictBuffers& s = *pool_[i];
      if (s.rows[0].length() >= row_bytes && s.rows[1].length() >= row_bytes && s.out.length() >= out_bytes) {
        std::unique_ptr<PredictBuffers> set = std::move(pool_[i]);
        pool_[i] = std::move(pool_.back());
        pool_.pop_back();
        return set;
      }
    }
  }
  api::Device& device = *ctx_->device;
  GpuBuffer r0 = GpuBuffer::allocate(device, row_bytes);
  GpuBuffer r1 = GpuBuffer::allocate(device, row_bytes);
  GpuBuffer out = GpuBuffer::allocate(device, out_bytes);
  return std::unique_ptr<PredictBuffers>(new PredictBuffers{{std::move(r0), std::move(r1)}, std::move(out)});
}

void MetalModel::checkin(std::unique_ptr<PredictBuffers> set) const {
  const std::lock_guard<std::mutex> lock(pool_mutex_);
  // Sets beyond the eighth are dropped, which frees their buffers.
  if (pool_.size() < MAX_POOLED_SETS) pool_.push_back(std::move(set));
}

void MetalModel::encode_block(api::CommandBuffer& cb, const PredictBuffers& set, std::size_t b,
                              std::size_t block_rows, std::size_t n, std::size_t cols, const TreeJob& job) const {
  const std::size_t k = model_.n_outputs;
  // Block b writes from its first row's outputs on. With 250000 rows per block and k = 3, block 2
  // starts at 2 x 250000 x 3 x 4 = 6000000 bytes.
  const std::size_t out_offset = b * block_rows * k * 4;
  const auto rows = static_cast<std::uint32_t>(n);
  const auto c = static_cast<std::uint32_t>(cols);
  const auto begin = static_cast<std::uint32_t>(job.tree_begin);
  const auto end = static_cast<std::uint32_t>(job.tree_end);
  // One thread runs per row of the block, in groups of 256. The narrow kernel gets no output count
  // because it serves single-output models only.
  if (narrow_nodes_) {
    const PredictArgs8 args{rows, c, begin, end};
    encode(*ctx_, cb,
           Launch{Kernel::ForestPredict8,
                  {{&*narrow_nodes_, 0}, {&*narrow_trees_, 0}, {&set.rows[b % 2], 0}, {&set.out, out_offset}},
                  {record(args)},
                  {n, 1, 1},
                  {256, 1, 1},
                  false});
  } else {
    const PredictArgs args{rows, c, static_cast<std::uint32_t>(k), begin, end};
    encode(*ctx_, cb,
           Launch{Kernel::ForestPredict,
                  {{&*nodes_, 0},
                   {&*categories_, 0},
                   {&*leaf_vectors_, 0},
                   {&*trees_, 0},
                   {&set.rows[b % 2], 0},
                   {&set.out, out_offset}},
                  {record(args)},
                  {n, 1, 1},
                  {256, 1, 1},
                  false});
  }
}

model::Predictions<float> MetalModel::predict_margin(const data::DMatrix& matrix,
                                                     const model::Iterations& iterations) const {
  const std::size_t n = matrix.n_rows();
  const std::size_t c = matrix.n_cols();
  const std::size_t k = model_.n_outputs;
  std::size_t cells = 0;
  // The kernels index outputs as u32 r x k + j; refused before the initial
  // margins of that size are made.
  if (__builtin_mul_overflow(n, k, &cells) || cells > LIMIT) {
    throw invalid_data("data", "GPU prediction needs an output buffer (" + std::to_string(n) + " rows x " +
                                   std::to_string(k) + " outputs) that exceeds 4 GiB");
  }
  // plan_margins either finishes the prediction without running trees, or hands back a TreeJob
  // holding the initial margins and the tree range.
  MarginPlan plan = plan_margins(model_, matrix, iterations);
  if (auto* ready = std::get_if<model::Predictions<float>>(&plan)) return std::move(*ready);
  TreeJob& job = std::get<TreeJob>(plan);
  // The dense row copy must fit u32 indexing too, so both n and n x c stay within 2^30.
  if (n > LIMIT || __builtin_mul_overflow(n, c, &cells) || cells > LIMIT) {
    throw invalid_data("data", "GPU prediction needs a dense row copy (" + std::to_string(n) + " rows x " +
                                   std::to_string(c) + " features) that exceeds 4 GiB");
  }
  const Blocks blocks = blocks_of(n);
  // A row buffer holds one block of dense floats; the output buffer holds all n x k margins.
  std::unique_ptr<PredictBuffers> set = checkout(blocks.rows * c * 4, n * k * 4);
  std::deque<std::shared_ptr<api::CommandBuffer>> in_flight;
  try {
    // All initial margins go in before the first commit: the host never
    // writes a buffer that a running command buffer reads.
    set->out.write(0, std::as_bytes(std::span<const float>(job.margins)));
    for (std::size_t b = 0; b < blocks.count; ++b) {
      // Cancellation is checked before each block is filled and committed.
      parallel::check_cancel();
      const std::size_t first = b * blocks.rows;
      // With zero rows, blocks_of gives 0 rows per block, so the loop stops at once.
      if (first >= n) break;
      const std::size_t rows = std::min(blocks.rows, n - first);
      // From the third block on, the oldest command buffer is waited for before its row buffer, b
      // % 2, is refilled. This keeps at most two command buffers in flight.
      if (b >= 2) {
        const std::shared_ptr<api::CommandBuffer> oldest = std::move(in_flight.front());
        in_flight.pop_front();
        completed(*oldest);
      }
      materialize_rows(matrix, first, set->rows[b % 2].as_slice_mut<float>(rows * c));
      const std::shared_ptr<api::CommandBuffer> cb = command_buffer(*ctx_);
      encode_block(*cb, *set, b, blocks.rows, rows, c, job);
      cb->commit();
      in_flight.push_back(cb);
    }
    // completed throws on a failed command buffer, so one failed block fails the whole prediction.
    while (!in_flight.empty()) {
      const std::shared_ptr<api::CommandBuffer> cb = std::move(in_flight.front());
      in_flight.pop_front();
      completed(*cb);
    }
    const std::span<const float> out = set->out.as_slice_mut<float>(n * k);
    std::copy(out.begin(), out.end(), job.margins.begin());
  } catch (...) {
    // The set goes back only when no committed command buffer still uses it.
    for (const auto& cb : in_flight) cb->wait_until_completed();
    checkin(std::move(set));
    throw;
  }
  checkin(std::move(set));
  return model::Predictions<float>{std::move(job.margins), n, k};
}

}  // namespace

// The block count is ceil(rows / 262144) capped at 4, with rows then spread evenly. 1000000 rows
// give 4 blocks of 250000, 2000000 give 4 of 500000, and 100 give one block of 100. Zero rows give
// one empty block.
Blocks blocks_of(std::size_t rows) noexcept {
  if (rows == 0) return Blocks{1, 0};
  const std::size_t count = std::min((rows + BLOCK_TARGET - 1) / BLOCK_TARGET, MAX_BLOCKS);
  return Blocks{count, (rows + count - 1) / count};
}

// The forest check runs before any upload, and the model is copied into the resident object.
std::shared_ptr<const GpuModel> to_metal(const model::BoostedModel& m) {
  const ContextState& state = force_context();
  if (!state.context) throw VelmarindError::gpu_backend(state.failure);
  check_forest_model(m);
  return std::make_shared<MetalModel>(m, state.context);
}

}  // namespace velmarind::backend::metal
