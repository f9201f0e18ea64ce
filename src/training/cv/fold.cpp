#include "training/cv/fold.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "error/allocation.h"
#include "error/error.h"
#include "rng/rng.h"
#include "text/number.h"

namespace velmarind::training::cv {

namespace {

using Wide = unsigned __int128;

// The row lists of `folds` folds over `rows` rows. They grow with folds x
// rows, which small arguments can push far beyond memory (a million folds
// of a million rows ask for 8 TB). Their whole size is computed wide and
// tried as one allocation first, so such a request fails with an
// AllocationFailure naming the folds before any list is written instead
// of running the system out of pages on the way.
class Lists {
 public:
  Lists(std::uint64_t folds, std::uint64_t rows) : folds_(folds), rows_(rows) {}

  // Refuses `indices` row indices in all that cannot be allocated.
  void check_allocatable(Wide indices) const {
    if (indices > std::numeric_limits<std::size_t>::max() ||
        !allocatable(static_cast<std::size_t>(indices), sizeof(std::uint64_t))) {
      throw failure();
    }
  }

  // A count of the lists or of their indices as a size, refused as the
  // lists are where it does not fit (a size_t narrower than 64 bits).
  std::size_t size(std::uint64_t n) const {
    if (n > std::numeric_limits<std::size_t>::max()) throw failure();
    return static_cast<std::size_t>(n);
  }

 private:
  AllocationFailure failure() const {
    return AllocationFailure("cannot allocate the row lists of " + std::to_string(folds_) + " folds over " +
                             std::to_string(rows_) + " rows");
  }

  std::uint64_t folds_;
  std::uint64_t rows_;
};

VelmarindError purged(std::string message) { return invalid_parameter("purged folds", std::move(message)); }

}  // namespace

std::vector<Fold> Fold::k_fold(std::uint64_t n_rows, std::uint64_t nfold, std::uint64_t seed) {
  if (nfold < 2) throw invalid_parameter("nfold", "must be >= 2");
  if (n_rows < nfold) throw invalid_parameter("nfold", "more folds than rows");
  // The shuffled rows, then every fold's two lists (n_rows indices each).
  const Lists lists(nfold, n_rows);
  lists.check_allocatable(static_cast<Wide>(n_rows) * nfold + n_rows);
  const std::size_t n = lists.size(n_rows);
  const std::size_t k = lists.size(nfold);

  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  rng::Rng rng(seed);
  rng.shuffle(std::span<std::uint64_t>(order));

  std::vector<Fold> folds(k);
  for (std::size_t j = 0; j < k; ++j) folds[j].test.reserve(n / k + (j < n % k ? 1 : 0));
  for (std::size_t p = 0; p < n; ++p) folds[p % k].test.push_back(order[p]);
  std::vector<std::uint64_t>().swap(order);
  for (std::size_t j = 0; j < k; ++j) {
    std::vector<std::uint64_t>& train = folds[j].train;
    train.reserve(n - folds[j].test.size());
    for (std::size_t i = 0; i < k; ++i) {
      if (i != j) train.insert(train.end(), folds[i].test.begin(), folds[i].test.end());
    }
  }
  return folds;
}

std::vector<Fold> Fold::forward_chaining(std::uint64_t n_rows, std::uint64_t n_splits, std::uint64_t gap) {
  if (n_splits == 0) throw invalid_parameter("n_splits", "must be >= 1");
  if (n_splits >= n_rows) {
    throw invalid_parameter(
        "n_splits", std::to_string(n_rows) + " rows do not fill " + std::to_string(n_splits) + " + 1 blocks");
  }
  const std::uint64_t block = n_rows / (n_splits + 1);
  if (gap >= n_rows - n_splits * block) {
    throw invalid_parameter("gap",
                            "a gap of " + std::to_string(gap) + " rows leaves the first fold no training rows");
  }
  auto start_of = [&](std::uint64_t i) { return n_rows - (n_splits - i) * block; };
  // Every fold's lists: the sum over the folds of (start - gap + block),
  // the starts being n_rows - k x block for k = 1 .. n_splits.
  const Lists lists(n_splits, n_rows);
  const Wide k_sum = static_cast<Wide>(n_splits) * (static_cast<Wide>(n_splits) + 1) / 2;
  lists.check_allocatable(static_cast<Wide>(n_splits) * (static_cast<Wide>(n_rows) - gap + block) -
                          static_cast<Wide>(block) * k_sum);

  std::vector<Fold> folds(lists.size(n_splits));
  for (std::uint64_t i = 0; i < n_splits; ++i) {
    const std::uint64_t s = start_of(i);
    Fold& f = folds[static_cast<std::size_t>(i)];
    f.test.resize(lists.size(block));
    std::iota(f.test.begin(), f.test.end(), s);
    f.train.resize(lists.size(s - gap));
    std::iota(f.train.begin(), f.train.end(), std::uint64_t{0});
  }
  return folds;
}

std::vector<Fold> Fold::purged_forward(std::span<const std::int64_t> decision_at,
                                       std::span<const std::int64_t> label_end, double validation_fraction,
                                       std::uint64_t blocks, std::uint64_t min_train) {
  if (decision_at.empty() || decision_at.size() != label_end.size()) {
    throw purged("need one decision time and one label end per row, got " + std::to_string(decision_at.size()) +
                 " and " + std::to_string(label_end.size()));
  }
  if (!(validation_fraction > 0.0 && validation_fraction < 1.0) || blocks == 0) {
    throw purged("need a validation fraction in (0, 1) and at least one block, got " +
                 text::format_f64(validation_fraction) + " and " + std::to_string(blocks));
  }
  const std::size_t n = decision_at.size();
  for (std::size_t r = 0; r < n; ++r) {
    if (label_end[r] < decision_at[r])
      throw purged("row " + std::to_string(r) + "'s label ends before its decision");
  }

  std::vector<std::int64_t> times(decision_at.begin(), decision_at.end());
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  const std::size_t t_count = times.size();

  const double first = (1.0 - validation_fraction) * static_cast<double>(t_count);
  std::size_t j = std::min(static_cast<std::size_t>(first), t_count - 1);  // first in [0, t_count)

  // Rows usable for training before a test start t: decided before t with
  // the label ended by t. As no label ends before its decision, these are
  // the rows with label_end <= t less those decided and ended exactly at
  // t; both counts follow t upward in one sweep over sorted times.
  {
    std::vector<std::int64_t> ends(label_end.begin(), label_end.end());
    std::sort(ends.begin(), ends.end());
    std::vector<std::int64_t> instant;  // rows decided at their label end
    for (std::size_t r = 0; r < n; ++r) {
      if (decision_at[r] == label_end[r]) instant.push_back(decision_at[r]);
    }
    std::sort(instant.begin(), instant.end());
    std::size_t ended = 0;          // label_end <= t
    std::size_t instant_below = 0;  // instant rows < t
    std::size_t instant_upto = 0;   // instant rows <= t
    auto usable = [&](std::int64_t t) {
      while (ended < n && ends[ended] <= t) ++ended;
      while (instant_below < instant.size() && instant[instant_below] < t) ++instant_below;
      while (instant_upto < instant.size() && instant[instant_upto] <= t) ++instant_upto;
      return static_cast<std::uint64_t>(ended - (instant_upto - instant_below));
    };
    while (usable(times[j]) < min_train) {
      ++j;
      if (blocks > t_count - j) {
        throw purged("no test start leaves " + std::to_string(min_train) + " purged training rows and " +
                     std::to_string(blocks) + " test decision times");
      }
    }
  }

  const std::size_t tail = t_count - j;
  if (tail < blocks) {
    throw purged(std::to_string(blocks) + " test blocks need " + std::to_string(blocks) +
                 " distinct decision times; the tail has " + std::to_string(tail));
  }
  const std::size_t k_count = static_cast<std::size_t>(blocks);  // <= tail
  std::vector<std::int64_t> starts(k_count);
  for (std::size_t k = 0; k < k_count; ++k) {
    const auto offset = static_cast<std::size_t>(static_cast<unsigned __int128>(tail) * k / k_count);
    starts[k] = times[j + offset];
  }

  // Each row's test block, and the first block it trains for: the first
  // start at or after its label end, or the next one when the row is
  // decided exactly at that start (a test row there). It then trains for
  // every later block too.
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> test_block(n, NONE), first_train(n, NONE);
  std::vector<std::uint64_t> test_size(k_count, 0), joins(k_count, 0);
  for (std::size_t r = 0; r < n; ++r) {
    const auto at = std::upper_bound(starts.begin(), starts.end(), decision_at[r]);
    if (at != starts.begin()) {
      test_block[r] = static_cast<std::size_t>(at - starts.begin()) - 1;
      ++test_size[test_block[r]];
    }
    auto from = std::lower_bound(starts.begin(), starts.end(), label_end[r]);
    if (from != starts.end() && *from == label_end[r] && decision_at[r] == label_end[r]) ++from;
    if (from != starts.end()) {
      first_train[r] = static_cast<std::size_t>(from - starts.begin());
      ++joins[first_train[r]];
    }
  }
  Wide total = 0;
  std::uint64_t train_size = 0;
  for (std::size_t k = 0; k < k_count; ++k) {
    train_size += joins[k];
    if (train_size == 0 || test_size[k] == 0) {
      throw purged("test block " + std::to_string(k) + " leaves no training or test rows");
    }
    total += static_cast<Wide>(train_size) + test_size[k];
  }
  Lists(blocks, n).check_allocatable(total);

  std::vector<Fold> folds(k_count);
  std::vector<std::vector<std::uint64_t>> joining(k_count);
  for (std::size_t k = 0; k < k_count; ++k) {
    folds[k].test.reserve(test_size[k]);
    joining[k].reserve(joins[k]);
  }
  for (std::size_t r = 0; r < n; ++r) {
    if (test_block[r] != NONE) folds[test_block[r]].test.push_back(r);
    if (first_train[r] != NONE) joining[first_train[r]].push_back(r);
  }
  for (std::size_t k = 0; k < k_count; ++k) {
    std::vector<std::uint64_t>& train = folds[k].train;
    const std::vector<std::uint64_t>* before = k > 0 ? &folds[k - 1].train : nullptr;
    train.resize((before ? before->size() : 0) + joining[k].size());
    if (before) {
      std::merge(before->begin(), before->end(), joining[k].begin(), joining[k].end(), train.begin());
    } else {
      std::copy(joining[k].begin(), joining[k].end(), train.begin());
    }
    std::vector<std::uint64_t>().swap(joining[k]);
  }
  return folds;
}

}  // namespace velmarind::training::cv
