/*
 * Weighted quantile sketch. push queues values and merges adjacent equal ones. When full, the
 * queue is sorted in flush_queue and summarised into entries holding rank bounds rmin and rmax,
 * own weight wmin and value. push_summary folds each new summary into levels_ like a binary
 * counter, pruning to limit_size_ at each step. push_sorted builds a summary straight from a
 * presorted run. cut_values flushes the queue, merges and prunes all levels, then picks the cut
 * values, ending with one above the largest value.
 */
#include "data/sketch.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "data/float_order.h"
#include "data/radix_sort.h"

namespace velmarind::data {

namespace {

constexpr std::size_t INSERTION_MAX = 20;
// Float sums of 1.0f stay exact below 2^24, which the counted path relies on.
constexpr std::uint64_t EXACT_COUNT = std::uint64_t{1} << 24;
// Offset for the final cut above the maximum, and the only cut of an empty sketch.
constexpr float CUT_EPS = 1e-5f;

// Stable, because an element moves only past strictly greater ones.
template <class T, class Less>
void insertion_sort(T* first, std::size_t n, Less less) {
  for (std::size_t i = 1; i < n; ++i) {
    T x = first[i];
    std::size_t j = i;
    while (j > 0 && less(x, first[j - 1])) {
      first[j] = first[j - 1];
      --j;
    }
    first[j] = x;
  }
}

std::uint32_t key_of_key(std::uint32_t k) { return k; }
std::uint32_t key_of_pair(const WeightedValue& p) { return total_order_key(p.value); }
bool pair_less(const WeightedValue& a, const WeightedValue& b) { return total_less(a.value, b.value); }

}  // namespace

// Size tiers: up to 20 insertion sort, below 2048 std::sort, up to 2^32 - 1 a radix sort of
// total-order keys converted back to floats, and std::stable_sort beyond that.
void sort_values(std::vector<float>& values, SortBuffers& scratch) {
  const std::size_t n = values.size();
  if (n < 2) return;
  if (n <= INSERTION_MAX) {
    insertion_sort(values.data(), n, total_less);
  } else if (n < RADIX_DIGITS) {
    std::sort(values.begin(), values.end(), total_less);
  } else if (n <= RADIX_MAX_ITEMS) {
    auto& keys = scratch.keys;
    keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(values[i]);
    radix_sort(keys, scratch.keys_twin, scratch.counts, key_of_key);
    for (std::size_t i = 0; i < n; ++i) values[i] = from_total_order_key(keys[i]);
  } else {
    std::stable_sort(values.begin(), values.end(), total_less);
  }
}

// Returns the first limit = min(n, ceil(nlevel / eps) + 1) with limit * 2^nlevel >= n, where eps =
// 1 / (2m). For n = 1000 and max_bin = 256: eps = 1/512, so nlevel 1 gives 513, and 1026 >= 1000
// returns 513.
std::size_t sketch_limit(std::uint64_t n, std::size_t max_bin) {
  if (n == 0) return 1;
  const double m = static_cast<double>(std::min<std::uint64_t>(n, max_bin));
  const double eps = (1.0 / m) * 0.5;
  const double n_as_double = static_cast<double>(n);
  for (int nlevel = 1;; ++nlevel) {
    const double c = std::ceil(static_cast<double>(nlevel) / eps) + 1.0;
    // min(n, c) without converting a value at or beyond n.
    const std::uint64_t limit = c >= n_as_double ? n : static_cast<std::uint64_t>(c);
    // The 128-bit shift cannot overflow, and nlevel stops at 64.
    if (nlevel >= 64 || static_cast<unsigned __int128>(limit) << nlevel >= n) {
      return static_cast<std::size_t>(limit);
    }
  }
}

// Keeps the first and last entries plus, for each of k - 2 rank goals evenly spaced between
// s[0].rmax and s[n - 1].rmin, the nearer entry of the pair straddling it. Ranks are compared
// doubled, against rmin + rmax sums. Repeated picks are dropped, so fewer than k entries may
// remain.
void set_prune(Summary& s, std::size_t k) {
  const std::size_t n = s.size();
  if (k == 0) {
    s.clear();
    return;
  }
  if (n <= k) return;
  if (k == 1) {
    s.resize(1);
    return;
  }
  const float begin = s[0].rmax;
  const float range = s[n - 1].rmin - begin;
  const float d = static_cast<float>(k - 1);
  // The kept indices are chosen from the original entries, then compacted.
  std::vector<std::size_t> keep;
  keep.reserve(k);
  keep.push_back(0);
  std::size_t i = 1;
  for (std::size_t j = 1; j + 1 < k; ++j) {
    const float dx2 = 2.0f * (begin + (range * static_cast<float>(j)) / d);
    while (i < n - 1 && dx2 >= s[i + 1].rmin + s[i + 1].rmax) ++i;
    if (i == n - 1) break;
    const std::size_t candidate = dx2 < s[i].rmin_next() + s[i + 1].rmax_prev() ? i : i + 1;
    if (candidate != keep.back()) keep.push_back(candidate);
  }
  if (keep.back() != n - 1) keep.push_back(n - 1);
  // In-place compaction works because keep ascends and keep[out] >= out.
  for (std::size_t out = 0; out < keep.size(); ++out) s[out] = s[keep[out]];
  s.resize(keep.size());
}

// Merges two value-sorted summaries. An entry from one side adds to its rmin the rmin_next of the
// other side's last consumed entry, and to its rmax the rmax_prev of the other side's next entry.
// Equal values add all fields.
void set_combine(Summary& a, std::span<const SketchEntry> b, Summary& scratch) {
  if (b.empty()) return;
  if (a.empty()) {
    a.assign(b.begin(), b.end());
    return;
  }
  const std::size_t na = a.size(), nb = b.size();
  scratch.resize(na + nb);
  SketchEntry* out = scratch.data();
  std::size_t ia = 0, ib = 0, o = 0;
  float prev_a = 0.0f, prev_b = 0.0f;
  while (ia < na && ib < nb) {
    const SketchEntry& x = a[ia];
    const SketchEntry& y = b[ib];
    if (x.value == y.value) {
      out[o++] = {x.rmin + y.rmin, x.rmax + y.rmax, x.wmin + y.wmin, x.value};
      prev_a = x.rmin_next();
      prev_b = y.rmin_next();
      ++ia;
      ++ib;
    } else if (x.value < y.value) {
      out[o++] = {x.rmin + prev_b, x.rmax + y.rmax_prev(), x.wmin, x.value};
      prev_a = x.rmin_next();
      ++ia;
    } else {
      out[o++] = {y.rmin + prev_a, y.rmax + x.rmax_prev(), y.wmin, y.value};
      prev_b = y.rmin_next();
      ++ib;
    }
  }
  // The remaining entries of a lie above all of b, so they add b's largest rmax.
  if (ia < na) {
    const float b_rmax = b[nb - 1].rmax;
    for (; ia < na; ++ia) {
      const SketchEntry& z = a[ia];
      out[o++] = {z.rmin + prev_b, z.rmax + b_rmax, z.wmin, z.value};
    }
  }
  if (ib < nb) {
    const float a_rmax = a[na - 1].rmax;
    for (; ib < nb; ++ib) {
      const SketchEntry& z = b[ib];
      out[o++] = {z.rmin + prev_a, z.rmax + a_rmax, z.wmin, z.value};
    }
  }
  scratch.resize(o);
  // Restore the rank-bound invariants that the merge's rounding may break.
  float run_rmin = 0.0f, run_rmax = 0.0f;
  for (SketchEntry& e : scratch) {
    if (e.rmin < run_rmin) e.rmin = run_rmin;
    if (e.rmax < run_rmax) e.rmax = run_rmax;
    const float next = e.rmin + e.wmin;
    if (e.rmax < next) e.rmax = next;
    run_rmin = e.rmin;
    run_rmax = e.rmax;
  }
  a.swap(scratch);
}

WQSketch::WQSketch(std::uint64_t n, std::size_t max_bin, bool unit_weights, SortBuffers buffers)
    : buffers_(std::move(buffers)),
      max_bin_(max_bin),
      limit_size_(sketch_limit(n, max_bin)),
      unit_weights_(unit_weights) {}

void WQSketch::push(float value, float weight) {
  // Zero weights neither enter the queue nor count toward n_items_.
  if (weight == 0.0f) return;
  ++n_items_;
  // A run of equal values takes one queue slot with summed weight.
  if (!queue_.empty() && queue_.back().value == value) {
    queue_.back().weight += weight;
    return;
  }
  // Flushes at twice the limit before adding the new value.
  if (queue_.size() >= 2 * limit_size_) flush_queue();
  queue_.push_back({value, weight});
}

// One entry per distinct value, with rmin the weight before it: values {1, 1, 2} of weight 1 give
// {0, 2, 2, 1} and {2, 3, 1, 2}.
void WQSketch::summarise_sorted_pairs(std::span<const WeightedValue> sorted) {
  temp_.clear();
  float s = 0.0f;
  for (std::size_t i = 0; i < sorted.size();) {
    const float v = sorted[i].value;
    float w = 0.0f;
    std::size_t j = i;
    for (; j < sorted.size() && sorted[j].value == v; ++j) w += sorted[j].weight;
    temp_.push_back({s, s + w, w, v});
    s += w;
    i = j;
  }
}

void WQSketch::flush_queue() {
  const std::size_t q = queue_.size();
  // The counted paths need unit weights, fewer than 2^24 items so far, and a queue the radix
  // counters can hold.
  const bool counted_ok = unit_weights_ && n_items_ < EXACT_COUNT && q <= RADIX_MAX_ITEMS;
  if (q == 0) {
    temp_.clear();
  } else if (counted_ok &&
             std::all_of(queue_.begin(), queue_.end(), [](const WeightedValue& p) { return p.weight == 1.0f; })) {
    // Unit weights: sort the keys alone and count the runs.
    auto& keys = buffers_.keys;
    keys.resize(q);
    for (std::size_t i = 0; i < q; ++i) keys[i] = total_order_key(queue_[i].value);
    radix_sort(keys, buffers_.keys_twin, buffers_.counts, key_of_key);
    temp_.clear();
    float s = 0.0f;
    for (std::size_t i = 0; i < q;) {
      const float v = from_total_order_key(keys[i]);
      float w = 0.0f;
      std::size_t j = i;
      for (; j < q && from_total_order_key(keys[j]) == v; ++j) w += 1.0f;
      temp_.push_back({s, s + w, w, v});
      s += w;
      i = j;
    }
  } else {
    auto& pairs = buffers_.pairs;
    pairs.assign(queue_.begin(), queue_.end());
    if (counted_ok) {
      radix_sort(pairs, queue_, buffers_.pair_counts, key_of_pair);
    } else if (q <= INSERTION_MAX) {
      insertion_sort(pairs.data(), q, pair_less);
    } else {
      std::sort(pairs.begin(), pairs.end(), pair_less);
    }
    summarise_sorted_pairs(pairs);
  }
  queue_.clear();
  push_summary();
}

// Starting at level 0, the new summary is pruned and merged with each level in turn. If the result
// fits within limit_size_, it is stored at that level; otherwise it is carried to the next level
// up, which is created when needed.
void WQSketch::push_summary() {
  for (std::size_t i = 0;; ++i) {
    if (i == levels_.size()) levels_.emplace_back();
    set_prune(temp_, limit_size_);
    set_combine(temp_, levels_[i], scratch_);
    levels_[i].clear();
    if (temp_.size() <= limit_size_) {
      temp_.swap(levels_[i]);
      return;
    }
  }
}

void WQSketch::push_sorted(std::span<const WeightedValue> pairs) {
  temp_.clear();
  const std::size_t p = pairs.size();
  if (p == 0) return;
  double total = 0.0;
  std::size_t distinct = 1;
  for (std::size_t i = 0; i < p; ++i) {
    // n_items_ counts only pairs of nonzero weight.
    if (pairs[i].weight != 0.0f) ++n_items_;
    total += static_cast<double>(pairs[i].weight);
    if (i > 0 && pairs[i].value != pairs[i - 1].value) ++distinct;
  }
  if (p == 1) {
    const float w = pairs[0].weight;
    temp_.push_back({0.0f, w, w, pairs[0].value});
  } else if (distinct <= max_bin_) {
    double s = 0.0;
    for (std::size_t i = 0; i < p;) {
      const float v = pairs[i].value;
      double w = 0.0;
      std::size_t j = i;
      for (; j < p && pairs[j].value == v; ++j) w += static_cast<double>(pairs[j].weight);
      temp_.push_back({static_cast<float>(s), static_cast<float>(s + w), static_cast<float>(w), v});
      s += w;
      i = j;
    }
  } else {
    // The goal-driven pass: an entry whenever the running rank reaches the
    // next of max_bin evenly spaced goals.
    double next_goal = 0.0;
    double rmin = 0.0;
    double wmin = static_cast<double>(pairs[0].weight);
    float last = pairs[0].value;
    for (std::size_t i = 1; i < p; ++i) {
      const WeightedValue& x = pairs[i];
      if (x.value == last) {
        wmin += static_cast<double>(x.weight);
        continue;
      }
      const double rmax = rmin + wmin;
      if (temp_.size() < max_bin_ && rmax >= next_goal) {
        // A value not above the last kept entry is not added again.
        if (temp_.empty() || last > temp_.back().value) {
          temp_.push_back({static_cast<float>(rmin), static_cast<float>(rmax), static_cast<float>(wmin), last});
        }
        if (temp_.size() == max_bin_) {
          next_goal = total * 2.0 + static_cast<double>(1e-5f);
        } else {
          next_goal = static_cast<double>(
              static_cast<float>(total * static_cast<double>(temp_.size()) / static_cast<double>(max_bin_)));
        }
      }
      rmin = rmax;
      wmin = static_cast<double>(x.weight);
      last = x.value;
    }
    // The last distinct value is appended unless it does not exceed the last kept entry.
    if (temp_.empty() || last > temp_.back().value) {
      temp_.push_back({static_cast<float>(rmin), static_cast<float>(rmin + wmin), static_cast<float>(wmin), last});
    }
  }
  push_summary();
}

void WQSketch::cut_values(std::vector<float>& out) {
  // Taken before flushing, from the number of items actually pushed.
  const std::size_t c = sketch_limit(n_items_, max_bin_);
  flush_queue();
  Summary acc;
  for (const Summary& level : levels_) {
    set_combine(acc, level, scratch_);
    set_prune(acc, std::max(limit_size_, c));
  }
  set_prune(acc, c);
  const std::size_t n = acc.size();
  if (n == 0) {
    out.push_back(CUT_EPS);
    return;
  }
  float prev = acc[0].value;  // the smallest value is never itself a cut
  if (n > 1) {
    // With few entries, each distinct value above the smallest becomes a cut.
    if (n <= max_bin_) {
      for (std::size_t i = 1; i < n; ++i) {
        if (acc[i].value > prev) {
          out.push_back(acc[i].value);
          prev = acc[i].value;
        }
      }
    } else if (max_bin_ >= 2) {
      const double total = static_cast<double>(acc[n - 1].rmax);
      const double bins = static_cast<double>(max_bin_);
      std::size_t t = 0;
      std::size_t above = 0;  // search cursor for the smallest value above prev
      for (std::size_t i = 1; i < max_bin_; ++i) {
        const double d2 = 2.0 * (total * static_cast<double>(i) / bins);
        while (t < n - 2 && d2 >= static_cast<double>(acc[t + 1].rmin + acc[t + 1].rmax)) ++t;
        float chosen =
            d2 < static_cast<double>(acc[t].rmin_next() + acc[t + 1].rmax_prev()) ? acc[t].value : acc[t + 1].value;
        if (!(chosen > prev)) {
          while (above < n && !(acc[above].value > prev)) ++above;
          if (above == n) break;
          chosen = acc[above].value;
        }
        out.push_back(chosen);
        prev = chosen;
      }
    }
  }
  const float v = acc[n - 1].value;
  // The last cut lies strictly above the maximum: v = 3 gives 6.00001, and v = -2 gives 0.00001.
  out.push_back(v + (std::fabs(v) + CUT_EPS));
}

}  // namespace velmarind::data
