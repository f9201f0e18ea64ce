// Numeric split search speed, in ns per bin, for the plain definition, the
// general batched scan and the filtered scan (the entry that picks it), on
// random 256-bin features whose node has missing rows (both sweeps run).
//
// Usage: tree_split_scan [features]   (default 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "rng/rng.h"
#include "tree/builder/split.h"

namespace {

using namespace velmarind::tree;
using namespace velmarind::tree::builder;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 5;
constexpr std::size_t BINS = 256;
volatile float sink;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t features = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  BuilderConfig c;
  c.lambda = 1.0;
  c.min_child_weight = 1.0;
  velmarind::rng::Rng r(1);
  std::vector<std::vector<GradStats>> hists(features, std::vector<GradStats>(BINS));
  std::vector<GradStats> nodes(features);
  for (std::size_t f = 0; f < features; ++f) {
    for (auto& b : hists[f]) {
      b = {r.next_f64() - 0.5, r.next_f64() * 2.0};
      nodes[f] += b;
    }
    nodes[f] += GradStats{0.3, 5.0};  // rows missing the feature
  }
  const double inf = std::numeric_limits<double>::infinity();
  ScanScratch scratch;
  const char* names[] = {"scan_reference", "scan_batched", "NumericInput::scan (filtered)"};
  for (int mode = 0; mode < 3; ++mode) {
    double best = 1e30;
    for (int run = 0; run < RUNS; ++run) {
      const auto t0 = Clock::now();
      for (std::size_t f = 0; f < features; ++f) {
        const SplitScorer s{&c, -inf, inf, node_gain(c, nodes[f], -inf, inf), 0};
        const NumericScan x = mode == 0   ? scan_reference(hists[f], 0, false, s, nodes[f])
                              : mode == 1 ? scan_batched(hists[f], 0, false, s, nodes[f])
                                          : NumericInput{hists[f], s, 0, nodes[f], false}.scan(scratch);
        sink = x.loss_chg;
      }
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("%-32s %6.2f ns per bin\n", names[mode], best * 1e9 / static_cast<double>(features * BINS));
  }
  return 0;
}
