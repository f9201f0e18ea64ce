// The descending score order and the query ranges shared by the ranking
// objectives and metrics. Every caller must see the same order: ties keep
// their ascending positions, and NaN scores are placed by the IEEE-754
// total order (a positive NaN first, a negative NaN last).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "data/float_order.h"
#include "data/meta.h"
#include "parallel/parallel.h"

namespace velmarind::data {

// Half-open row ranges of the queries: the non-empty groups when the
// offsets describe the rows, else one range of all rows (none for 0 rows).
std::vector<std::pair<std::size_t, std::size_t>> group_ranges(std::size_t n_rows, const GroupInfo* groups);

namespace detail {

// Whether score a is placed before score b.
inline bool before(float a, float b) noexcept {
  if (!std::isnan(a) && !std::isnan(b)) return a > b;
  return data::total_less(b, a);
}

inline constexpr std::size_t PARALLEL_MIN = 32'768;
inline constexpr std::size_t INSERTION_MAX = 20;

template <class Less>
void sequential_stable_sort(std::vector<std::size_t>& order, Less less) {
  if (order.size() <= INSERTION_MAX) {
    for (std::size_t i = 1; i < order.size(); ++i) {
      const std::size_t x = order[i];
      std::size_t j = i;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
}

}  // namespace detail

// Positions 0 .. n - 1 in descending order of score(i).
template <class Score>
std::vector<std::size_t> argsort_desc_by(std::size_t n, Score&& score) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto less = [&score](std::size_t a, std::size_t b) {
    return detail::before(static_cast<float>(score(a)), static_cast<float>(score(b)));
  };
  if (n < detail::PARALLEL_MIN || parallel::num_threads() < 2) {
    detail::sequential_stable_sort(order, less);
  } else {
    parallel::parallel_stable_sort(std::span<std::size_t>(order), less);
  }
  return order;
}

std::vector<std::size_t> argsort_desc(std::span<const float> scores);

}  // namespace velmarind::data
