// The weighted quantile sketch of one numeric column: raw (value, weight)
// pairs are queued, sorted into summaries of rank bounds, merged and pruned
// level by level, and the final summary is queried at evenly spaced
// weighted ranks for the column's cut values. Every step is fixed down to
// the f32/f64 rounding, because the cuts become model thresholds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmarind::data {

struct SketchEntry {
  float rmin = 0.0f;  // lower bound of the weight strictly below value
  float rmax = 0.0f;  // upper bound of the weight at or below value
  float wmin = 0.0f;  // weight known to sit exactly at value
  float value = 0.0f;

  float rmin_next() const noexcept { return rmin + wmin; }
  float rmax_prev() const noexcept { return rmax - wmin; }
  friend bool operator==(const SketchEntry&, const SketchEntry&) = default;
};

// Strictly increasing values; rmin and rmax non-decreasing.
using Summary = std::vector<SketchEntry>;

struct WeightedValue {
  float value = 0.0f;
  float weight = 0.0f;
  friend bool operator==(const WeightedValue&, const WeightedValue&) = default;
};

// Sort buffers reused across flushes and columns; they carry no state
// between calls.
struct SortBuffers {
  std::vector<WeightedValue> pairs;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> keys_twin;
  std::vector<std::uint32_t> counts;       // 3 x 2048 radix counters
  std::vector<std::uint32_t> pair_counts;  // 3 x 2048 radix counters
};

// Sorts f32 values into the total order.
void sort_values(std::vector<float>& values, SortBuffers& scratch);

// The capacity of one level for an expected item count n.
std::size_t sketch_limit(std::uint64_t n, std::size_t max_bin);

// Prunes `s` in place to at most `k` entries; the first and last entries
// stay (k >= 2).
void set_prune(Summary& s, std::size_t k);
// Merges `b` into `a`; `scratch` receives the merge and is swapped with `a`.
void set_combine(Summary& a, std::span<const SketchEntry> b, Summary& scratch);

class WQSketch {
 public:
  // `n` is the column's expected item count; `buffers` are lent by the
  // caller and handed back by take_buffers().
  WQSketch(std::uint64_t n, std::size_t max_bin, bool unit_weights, SortBuffers buffers = {});

  void push(float value, float weight);
  // One run of pairs sorted by value in total order, on a fresh sketch.
  void push_sorted(std::span<const WeightedValue> pairs);
  void flush_queue();
  void push_summary();
  // Appends the column's cuts to `out`; the sketch is spent afterwards.
  void cut_values(std::vector<float>& out);

  SortBuffers take_buffers() noexcept { return std::move(buffers_); }

  std::size_t limit_size() const noexcept { return limit_size_; }
  std::uint64_t n_items() const noexcept { return n_items_; }
  const std::vector<Summary>& levels() const noexcept { return levels_; }
  const std::vector<WeightedValue>& queue() const noexcept { return queue_; }

 private:
  void summarise_sorted_pairs(std::span<const WeightedValue> sorted);

  std::vector<WeightedValue> queue_;
  std::vector<Summary> levels_;
  Summary temp_;
  Summary scratch_;
  SortBuffers buffers_;
  std::size_t max_bin_;
  std::size_t limit_size_;
  std::uint64_t n_items_ = 0;
  bool unit_weights_;
};

}  // namespace velmarind::data
