// Histogram providers of the tree builder and the CPU one.
//
// CPU histograms do not depend on the number of threads. Nodes under 8192
// rows are summed serially in row order. Larger nodes are summed feature by
// feature in parallel (again in row order per cell) when the index has
// dense feature columns and either the rows are one contiguous range or the
// index has at most 262144 rows; otherwise the rows are cut into chunks of
// a length that depends on the node's row count only, each chunk is summed
// on its own, and the chunk sums are added in chunk order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "data/grad_pair.h"
#include "tree/grad_stats.h"

namespace velmarind::tree::hist {

// Rows from which a node's histogram is built in parallel.
inline constexpr std::size_t PARALLEL_MIN_ROWS = 8192;
// Index rows above which scattered rows are summed by row chunks.
inline constexpr std::size_t SCATTERED_MAX_INDEX_ROWS = 262144;
// Target rows of one chunk of accumulate_blocks.
inline constexpr std::size_t CHUNK_TARGET_ROWS = 4096;
// Cells per reduction piece of accumulate_blocks.
inline constexpr std::size_t REDUCE_PIECE = 2048;

// A device row engine of a device-resident growth path (none on the CPU).
class RowEngine {
 public:
  virtual ~RowEngine() = default;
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
  // Called once per tree before any other call, with that tree's pairs.
  virtual void prepare(const data::GHistIndex& index, std::span<const data::GradPair> grads) = 0;
  // The device row engine, if the backend has one.
  virtual RowEngine* row_engine() = 0;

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

class CpuBackend final : public HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const data::GradPair> grads, std::span<GradStats> hist) override;
  void prepare(const data::GHistIndex&, std::span<const data::GradPair>) override {}
  RowEngine* row_engine() override { return nullptr; }
};

// Row chunk length of accumulate_blocks for n rows: ceil(n / max(1, n / 4096)).
std::size_t chunk_rows(std::size_t n) noexcept;

// Fills `hist` with the chunk sums of `rows` added in chunk order, summing
// chunks in parallel into at most one partial histogram per thread.
void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const data::GradPair> grads, std::span<GradStats> hist);

// The plain definition of a histogram: for each row in list order, its pair
// added to the cell of every bin the row holds. The reference of the walks.
std::vector<GradStats> reference_histogram(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                           std::span<const data::GradPair> grads);

}  // namespace velmarind::tree::hist
