// The split search of one categorical feature at one node.
//
// A categorical split lists the categories whose rows go left; every other
// category goes right and missing rows follow the default direction.
// Features of fewer than 4 categories are searched one-hot (one category,
// with or without the missing rows, against the rest). Larger features are
// searched by partition: categories ordered by their own leaf weight, then
// prefixes of that order (ascending pass, missing rows right) and suffixes
// (descending pass, missing rows left), each pass moving at most 63
// categories.
//
// Scoring convention: a candidate is scored as loss_chg(complementary side,
// listed side), and the listed side becomes the left child; the best split
// records this with its `right_first` flag, so that split application
// mirrors the monotone bound propagation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tree/builder/best_split.h"
#include "tree/builder/split.h"
#include "tree/grad_stats.h"

namespace velmarind::tree::builder {

// A penalty subtracted from a categorical candidate's loss change (the
// tree-reuse penalties). Implementations may be called from several
// threads at once.
class CategoricalPenalty {
 public:
  virtual ~CategoricalPenalty() = default;
  // The penalty of listing `categories` (any order, duplicates allowed) on
  // `feature`: an f32 value widened.
  virtual double categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const = 0;
};

namespace categorical {

// One category of the feature with its gradient sums.
struct Entry {
  std::uint32_t category = 0;
  GradStats stats;
};

// At most this many categories are moved by one partition pass (plus one).
inline constexpr std::size_t MAX_PASS_CATEGORIES = 64;
// Features with fewer categories are searched one-hot.
inline constexpr std::size_t ONE_HOT_BELOW = 4;

// Searches `entries` (in the caller's order) with `scorer` (carrying the
// feature's monotone direction) and offers the winners to `best` under the
// comparison rule. `node` holds the node's sums, missing rows included.
// Given `rows` (the node's rows of each entry, in entry order), candidates
// without rows on both sides are passed over.
void sweep_categorical(BestSplit& best, std::span<const Entry> entries, const SplitScorer& scorer,
                       std::uint32_t feature, const CategoricalPenalty* penalty, const GradStats& node,
                       const BinRows* rows = nullptr);

}  // namespace categorical
}  // namespace velmarind::tree::builder
