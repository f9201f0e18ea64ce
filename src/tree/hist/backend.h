// Histogram providers of the tree builder and the CPU one.
//
// CPU histograms do not depend on the number of threads. Nodes under 8192
// rows are summed in row order (on a pool, from 1024 rows, by several
// tasks each holding some of the features: the same bits). Larger nodes are summed feature by feature in parallel
// (again in row order per cell) when the index has dense feature columns and either the rows are one contiguous
// range or the index has at most 262144 rows; otherwise the rows are cut into chunks of a length that depends on
// the node's row count only, each chunk is summed on its own (on a pool, by feature tasks), and the chunk sums are
// added in chunk order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "tree/grad_stats.h"
#include "tree/hist/features.h"

namespace velmarind::tree::hist {

// Rows from which a node's histogram is built in parallel.
inline constexpr std::size_t PARALLEL_MIN_ROWS = 8192;
// Index rows above which scattered rows are summed by row chunks.
inline constexpr std::size_t SCATTERED_MAX_INDEX_ROWS = 262144;
// Target rows of one chunk of accumulate_blocks.
inline constexpr std::size_t CHUNK_TARGET_ROWS = 4096;
// Cells per reduction piece of accumulate_blocks (a piece's cells are
// added in chunk order whatever its length).
inline constexpr std::size_t REDUCE_PIECE = 512;

// A node's rows as a device row engine holds them: the builder reads the
// row count only; `id` is the engine's own.
struct NodeHandle {
  std::uint64_t id = 0;
  std::size_t rows = 0;
};

// A leaf's node id and the handle of its rows.
struct Segment {
  std::size_t node_id = 0;
  NodeHandle handle;
};

// One applied split as a row engine divides it.
struct SplitDescriptor {
  NodeHandle node;
  std::uint32_t feature = 0;
  bool categorical = false;
  // Numeric: rows whose bin is among the feature's first `left_bins` bins go
  // left (0: every present value goes right).
  std::uint32_t left_bins = 0;
  // Categorical: the feature's bins (counted from its first) whose rows go
  // left, ascending.
  std::vector<std::uint32_t> left_set;
  bool default_left = true;  // where rows missing the feature go
  std::size_t node_id = 0;
};

// Resident mode: a node's histogram kept on the device in a numbered slot.
struct SlotBuild {
  NodeHandle node;
  std::uint32_t slot = 0;  // receives the node's histogram
};
// One split's slots: the smaller child's histogram is built into
// `new_slot`, the larger child keeps `parent_slot`, whose histogram becomes
// the parent's minus the smaller child's.
struct SlotTransition {
  std::uint32_t parent_slot = 0;
  std::uint32_t new_slot = 0;
};
// The regularisation a resident search scores with.
struct SearchRegularisation {
  double lambda = 0.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;
  double min_child_weight = 0.0;
};
// What a resident search looks at for one node.
struct SearchRequest {
  std::vector<std::pair<std::uint32_t, std::int8_t>> features;  // (feature, monotone direction)
  double sum_grad = 0.0;
  double sum_hess = 0.0;
  std::uint32_t slot = 0;
  float parent_gain = 0.0f;
  float lower = 0.0f;
  float upper = 0.0f;
};
// A resident search's answer for one node.
struct NodeScan {
  enum class Kind : std::uint8_t {
    NoSplit,          // a leaf candidate with no gain
    Numeric,          // a numeric split
    Categorical,      // a categorical split
    HistogramWanted,  // the host searches the slot's histogram itself
  };
  Kind kind = Kind::NoSplit;
  std::uint32_t feature = 0;
  // Numeric: the last bin going left (counted from the feature's first),
  // or with `side_is_right` the first bin going right (0: every present
  // value goes right).
  std::uint32_t position = 0;
  GradStats side;              // numeric: the sums of one side; categorical: the left sums
  bool side_is_right = false;  // numeric
  bool default_left = false;
  std::vector<std::uint32_t> left_categories;  // categorical, ascending
};

// The device side of device-resident tree growth: it holds the rows of
// every open node, divides them and sums their histograms, so that row ids
// stay on the device between levels. Every operation may decline (none),
// which makes the builder grow that tree the ordinary way from the start.
class DeviceRowEngine {
 public:
  virtual ~DeviceRowEngine() = default;
  // Takes the tree's rows; none declines the tree.
  virtual std::optional<NodeHandle> begin_tree(const data::GHistIndex& index,
                                               std::span<const std::uint32_t> rows) = 0;
  // Takes the tree's gradient pairs; gives the root's sums, equal to the
  // list-order sums of the rows.
  virtual std::optional<GradStats> stage_gradients(std::span<const data::GradPair> grads,
                                                   std::span<const std::uint32_t> rows, const NodeHandle& root) = 0;
  // Per split, the (left, right) children's handles; rows keep their order.
  virtual std::optional<std::vector<std::pair<NodeHandle, NodeHandle>>> partition_nodes(
      const data::GHistIndex& index, std::span<const SplitDescriptor> splits) = 0;
  // Per handle, its rows' histogram, equal bit for bit to the CPU backend's.
  virtual std::optional<std::vector<std::vector<GradStats>>> node_histograms(const data::GHistIndex& index,
                                                                             std::span<const data::GradPair> grads,
                                                                             std::span<const NodeHandle> nodes) = 0;
  // Per segment, its rows in order.
  virtual std::optional<std::vector<std::vector<std::uint32_t>>> leaf_rows(std::span<const Segment> leaves) = 0;

  // Resident mode, in which histograms stay on the device and the engine
  // searches splits. Whether `slots` histogram slots fit.
  virtual bool reserve_slots(const data::GHistIndex& index, std::size_t slots) = 0;
  // Builds the listed nodes' histograms into their slots, then applies the
  // transitions; false on failure.
  virtual bool build_resident(const data::GHistIndex& index, std::span<const data::GradPair> grads,
                              std::span<const SlotBuild> builds, std::span<const SlotTransition> transitions) = 0;
  // One scan per request (another count is a failure).
  virtual std::optional<std::vector<NodeScan>> search_resident(const data::GHistIndex& index,
                                                               const SearchRegularisation& regularisation,
                                                               std::span<const SearchRequest> requests) = 0;
  // The histogram held in a slot.
  virtual std::optional<std::vector<GradStats>> slot_histogram(std::uint32_t slot) = 0;
};

// Histogram buffers kept for reuse by the nodes and trees grown on one
// backend. A histogram of a wide index spans megabytes; freed, the memory
// goes back to the system and the next node pays for fresh zeroed pages
// again. Only buffers taken from the pool come back to it, so the spares
// never exceed the most histograms a tree held at once (the peak of one
// tree's growth); they are freed with the backend.

class HistogramPool {
 public:
  // A buffer of n cells for `HistogramBackend::build`, which overwrites
  // every cell: a spare one (old contents) when some is large enough,
  // otherwise a new one.
  std::vector<GradStats> take(std::size_t n);
  // Keeps `hist` as a spare (`hist` is left empty).
  void give(std::vector<GradStats>& hist);

 private:
  std::mutex mutex_;
  std::vector<std::vector<GradStats>> spare_;
};

class HistogramBackend {
 public:
  virtual ~HistogramBackend() = default;

  // The spare histogram buffers of the trees grown on this backend (safe
  // to use from several threads).
  HistogramPool& pool() noexcept { return pool_; }
  // Fills `hist` (one cell per bin of the index, overwritten) with the sums
  // of the gradient pairs of `rows`. `grads` holds one pair per index row.
  virtual void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                     std::span<const data::GradPair> grads, std::span<GradStats> hist) = 0;
  // As `build`, but only the cells of `features` need be filled (with the
  // same bits as `build` gives them); the others are left undefined. The
  // default builds every feature.
  virtual void build_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                              std::span<const data::GradPair> grads, std::span<GradStats> hist,
                              const HistFeatures& features);
  // Called once per tree before any other call, with that tree's pairs.
  virtual void prepare(const data::GHistIndex& index, std::span<const data::GradPair> grads) = 0;
  // The device row engine, if the backend has one.
  virtual DeviceRowEngine* row_engine() = 0;

 private:
  HistogramPool pool_;
};

// How the CPU backend sums one node.
enum class Strategy : std::uint8_t {
  Serial,      // one walk in row order on the calling thread
  ByFeatures,  // walk::by_features
  Blocks,      // accumulate_blocks
};

// The strategy for `rows` on a pool of `threads` threads.
Strategy choose_strategy(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::size_t threads);

// Builds for a feature list leave the cells of other features as they were.
class CpuBackend final : public HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const data::GradPair> grads, std::span<GradStats> hist) override;
  void build_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                      std::span<const data::GradPair> grads, std::span<GradStats> hist,
                      const HistFeatures& features) override;
  void prepare(const data::GHistIndex&, std::span<const data::GradPair>) override {}
  DeviceRowEngine* row_engine() override { return nullptr; }
};

// Row chunk length of accumulate_blocks for n rows: ceil(n / max(1, n / 4096)).
std::size_t chunk_rows(std::size_t n) noexcept;

// Fills `hist` at the bins of `features` with the chunk sums of `rows`
// added in chunk order, summing chunks in parallel into at most one partial
// histogram per thread (taken from `spares` and given back to it, when
// given). On a pool each chunk is summed by several feature tasks.
void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const data::GradPair> grads, std::span<GradStats> hist,
                       const HistFeatures& features = {}, HistogramPool* spares = nullptr);

// The plain definition of a histogram: for each row in list order, its pair
// added to the cell of every bin the row holds. The reference of the walks.
std::vector<GradStats> reference_histogram(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                           std::span<const data::GradPair> grads);

}  // namespace velmarind::tree::hist
