// The classic EBM stages: B outer bags of the training rows, each boosted
// term by term on its own margins, each optionally stopping early on the
// rows it holds out. The model's trees carry eta / B, so the model is the
// average of the bags' models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "data/meta.h"
#include "metric/metric.h"
#include "training/ebm/ebm.h"

namespace velmarind::training::ebm::classic {

// The generator seeds of outer bag `bag`, and of one bag's trees in stage
// round `round` of stage `stage` (0 main, 1 pairs).
std::uint64_t bag_seed(std::uint64_t seed, std::uint64_t bag) noexcept;
std::uint64_t round_seed(std::uint64_t seed, std::uint64_t stage, std::uint64_t bag, std::uint64_t round) noexcept;

// The rows of bag `bag` out of `n_rows`: each row kept with probability
// `fraction`, one row drawn when none was; every row when `fraction` >= 1.
std::vector<std::uint32_t> bag_rows(std::size_t n_rows, double fraction, std::uint64_t seed, std::uint64_t bag);

// The score of early stopping: the last metric of the run, with a sign that
// makes lower better.
struct StopMetric {
  metric::MetricHandle metric;
  double sign = 1.0;
};

// A bag's early-stopping state for one stage.
struct BagEarlyStop {
  std::deque<double> window;
  std::vector<float> best_margins;
  std::uint64_t patience = 0;
  double tolerance = 0.0;
  double running_min = 0.0;
  double dropped_min = 0.0;
  double best = 0.0;
  std::size_t best_trees = 0;
  bool stopped = false;

  // A stage's fresh state at the bag's current margins, tree count and
  // score.
  BagEarlyStop(std::vector<float> margins, std::uint64_t patience, double tolerance, double score,
               std::size_t trees);

  // Takes the score after a new tree (NaN counting as +inf): keeps the best
  // point and decides the stop. Lower is better.
  void observe(double score, std::span<const float> margins, std::size_t trees);
};

// The rows a bag holds out and their meta information.
struct HeldOut {
  std::vector<std::uint32_t> rows;
  data::MetaRows meta;
};

struct Bag {
  std::vector<std::uint32_t> rows;
  // The query group of each bag row under query bagging, else empty.
  std::vector<std::uint32_t> row_groups;
  std::vector<float> margins;
  std::vector<GrownTree> trees;
  std::optional<HeldOut> held_out;
  std::optional<BagEarlyStop> stop;
  std::uint64_t index = 0;
  std::size_t n_groups = 0;
  std::uint64_t gradient_calls = 0;

  // 0 without held-out rows; else the metric of the bag's margins on its
  // held-out rows, times the sign.
  double score(const objective::Loss& loss, const StopMetric& metric) const;
};

// Outer bag `b` of the run, with margins at `base`. Throws when early
// stopping is on and the bag holds every row.
Bag make_bag(const Run& run, std::uint64_t b, double base);

// One classic stage over all bags: `rounds` rounds of every term in
// `terms`, stage `stage`, per-bag early stopping with `metric`, each round
// reported through `hook`; stopped bags are rolled back to their best
// point at the end.
void cycle_bags(const Run& run, const Prepared& prepared, std::span<Bag> bags, std::span<const TermRef> terms,
                std::uint64_t stage, std::size_t rounds, const std::optional<StopMetric>& metric, RoundHook& hook);

// The trees of all bags (bags in order, each bag's in order), sorted
// stably by round.
std::vector<GrownTree> model_order(std::vector<Bag>& bags);

// The classic path of `train_ebm`: bags, main stage, pair detection and
// pair stage; returns what the assembly takes.
Boosted classic(const Run& run, const Prepared& prepared, std::span<const TermRef> main_terms, double base,
                const std::optional<StopMetric>& metric, RoundHook& hook);

}  // namespace velmarind::training::ebm::classic
