// The per-query driver of the ranking losses and the dataset checks they
// share. A ranking gradient works query by query: every output pair is
// zeroed, the rows are cut into the query ranges of `data::group_ranges`,
// and each range is handed, with its own output slice, to a per-query
// function. Queries run in parallel only when there is enough work; each
// writes only its own slice, so the pairs never depend on the pool size.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "data/meta.h"
#include "data/order.h"
#include "error/invariant.h"
#include "data/grad_pair.h"
#include "parallel/parallel.h"

namespace velmarind::objective::query {

using data::GradPair;

// Queries run in parallel when the output holds more pairs than this, there
// are two ranges or more and the pool has more than one thread.
inline constexpr std::size_t PARALLEL_QUERY_PAIRS = 4095;

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Zeroes `out`, then calls
//   per_query(query_index, start, end, out.subspan(start, end - start), state)
// for every range of `ranges` (the query ranges of the first n rows; `out`
// must hold at least n pairs). The query index is the range's position in
// the list. `make_state()` gives the per-worker state: one for the whole
// call on the sequential path, one per piece of work the pool splits off on
// the parallel path, so a state is never shared between two pieces.
template <class MakeState, class PerQuery>
void for_each_query(const Ranges& ranges, std::span<GradPair> out, MakeState&& make_state, PerQuery&& per_query) {
  for (GradPair& p : out) p = GradPair{};
  for (const auto& [start, end] : ranges) {
    VELMARIND_CHECK(start <= end && end <= out.size(), "query range outside the output pairs");
  }
  auto leaf = [&](std::size_t lo, std::size_t hi, std::size_t, parallel::detail::FirstFailure& f) {
    if (f.skip(lo)) return;
    try {
      auto state = make_state();
      for (std::size_t q = lo; q < hi; ++q) {
        if (f.skip(q)) return;
        const auto [start, end] = ranges[q];
        per_query(q, start, end, out.subspan(start, end - start), state);
      }
    } catch (...) {
      f.record(lo, std::current_exception());
    }
  };
  const bool parallel_ok = out.size() > PARALLEL_QUERY_PAIRS && ranges.size() >= 2 && parallel::num_threads() > 1;
  if (!parallel_ok) {
    parallel::detail::FirstFailure failure;
    leaf(0, ranges.size(), 0, failure);
    failure.rethrow();
    return;
  }
  parallel::detail::run_indexed(ranges.size(), 1, parallel::detail::no_prepare, leaf);
}

// Whether a label lies in the domain of a ranking objective.
using LabelCheck = bool (*)(float label) noexcept;

// The dataset checks of the ranking objectives, in order, throwing the
// first failure: the layout check; a label width other than 1; a label
// outside `label_ok` ("outside the objective's valid domain"); no query
// groups; groups that are not non-empty consecutive ranges covering the
// rows; row weights that are not constant within each group (a NaN weight
// fails).
void validate_ranking_info(const data::MetaInfo& info, LabelCheck label_ok);

}  // namespace velmarind::objective::query
