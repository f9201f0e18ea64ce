// Growing single trees with the histogram builder. Not a test; prints the
// times of three runs of each case and the growth of the process's peak
// resident memory during the first run (a measure of the histograms that
// queued nodes hold).
//
//   cmake -B build/bench -DVELMARIND_BUILD_BENCH=ON && ninja -C build/bench tree_grow
//   build/bench/tree_grow            (VELMARIND_NUM_THREADS sets the pool size)
//
// Cases:
//   wide:  1,000,000 x 28, 256 bins, depth-wise, max_depth 6;
//   guide: the same rows, loss-guided, 255 leaves;
//   many:  100,000 x 400 with 10% missing cells, 64 bins, loss-guided,
//          255 leaves (25,600 bins: 400 KB per histogram).
//
// Recorded on an 8-CPU Xeon VM (Release, g++ 12) shared with other builds
// (load 2 to 3), typical of three runs; peak memory from the first run:
//   8 threads: wide 45-55 ms (+25 MB), guide 94 ms (+22 MB), many 112-129 ms (+67 MB)
//   1 thread:  wide 198 ms (+8 MB),    guide 405 ms (+18 MB), many 440 ms (+50 MB)
// A queued node that can still be split keeps its histogram; with a leaf
// budget of 255 at most about 128 of them can, so "many" peaks near 128
// histograms (+100 MB when every queued node kept one). Eight threads add
// the lookahead expansions and per-thread partial histograms.
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/params.h"
#include "data/ghist.h"
#include "parallel/parallel.h"
#include "rng/rng.h"
#include "tree/builder/hist_builder.h"
#include "tree/hist/backend.h"

using namespace velmarind;

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  const std::size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') kb = std::atol(line + len + 1);
  }
  std::fclose(f);
  return kb;
}

// Resets the peak resident size to the current one.
void reset_peak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

struct Data {
  data::GHistIndex index;
  std::vector<data::GradPair> grads;
};

Data make(std::size_t rows, std::size_t cols, double missing, std::size_t max_bin) {
  std::vector<float> values(rows * cols);
  std::vector<data::GradPair> grads(rows);
  rng::Rng r(2024);
  rng::NormalSpare spare;
  for (std::size_t i = 0; i < rows; ++i) {
    double y = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      const double z = r.normal(spare);
      values[i * cols + c] = r.next_f64() < missing ? std::nanf("") : static_cast<float>(z);
      if (c < 8) y += std::sin(z * static_cast<double>(c + 1)) / static_cast<double>(c + 1);
    }
    grads[i] = {static_cast<float>(y + 0.3 * r.normal(spare)), 1.0f};
  }
  const data::DMatrix m = data::DMatrix::from_dense_vec(std::move(values), rows, cols);
  return Data{data::GHistIndex::from_dmatrix(m, data::HistCuts::from_dmatrix(m, max_bin)), std::move(grads)};
}

void run(const char* name, const Data& d, const config::TrainingParams& p) {
  std::vector<std::uint32_t> rows(d.index.n_rows);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint32_t>(i);
  tree::hist::CpuBackend backend;
  const tree::builder::HistTreeBuilder b(tree::builder::BuilderConfig::from_params(p),
                                         tree::builder::SplitMode::from_params(p), backend, 0);
  using clock = std::chrono::steady_clock;
  for (int k = 0; k < 3; ++k) {
    tree::ColumnSampler sampler(d.index.n_features, nullptr, 1, 1.0, 1.0, 1.0);
    malloc_trim(0);  // return freed pages, so that the peak below is this run's
    reset_peak();
    const long before = status_kb("VmRSS");
    const auto t0 = clock::now();
    const auto grown = b.build_inner(d.index, d.grads, rows, sampler, true);
    const auto t1 = clock::now();
    const long after = status_kb("VmHWM");
    std::size_t leaves = 0;
    for (const auto& n : grown.tree.nodes) leaves += n.is_leaf() ? 1 : 0;
    std::printf("%s run %d: %.1f ms, %zu leaves, %zu bins, peak memory +%ld MB\n", name, k,
                std::chrono::duration<double, std::milli>(t1 - t0).count(), leaves, d.index.cuts.total_bins(),
                (after - before) / 1024);
  }
}

}  // namespace

int main() {
  std::printf("threads %zu\n", parallel::num_threads());
  {
    const Data d = make(1'000'000, 28, 0.0, 256);
    config::TrainingParams p;
    p.max_depth = 6;
    run("wide ", d, p);
    p.grow_policy = config::GrowPolicy::Lossguide;
    p.max_depth = 0;
    p.max_leaves = 255;
    run("guide", d, p);
  }
  {
    const Data d = make(100'000, 400, 0.1, 64);
    config::TrainingParams p;
    p.grow_policy = config::GrowPolicy::Lossguide;
    p.max_depth = 0;
    p.max_leaves = 255;
    run("many ", d, p);
  }
  return 0;
}
