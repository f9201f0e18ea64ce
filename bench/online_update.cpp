// In-place updates of an online model. Not a test; prints the time of an
// approximate update that deletes 0.5% of the rows and adds as many new
// ones, against the exact mode's retraining on the same rows, with the
// statistics cache's size and the update's report.
//
//   cmake -B build/bench -DVELMARIND_BUILD_BENCH=ON && ninja -C build/bench online_update
//   build/bench/online_update [row scale]
//
// Case: 1,000,000 x 28 dense rows (times the row scale, at least 10,000),
// reg:squarederror, 256 bins, max_depth 6, eta 0.1, 200 rounds; the
// tolerance is 0.1. The cache may take any memory here
// (VELMARIND_ONLINE_CACHE_BYTES is ignored).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "json/reader.h"
#include "rng/rng.h"
#include "training/api.h"
#include "training/online/online.h"

using namespace velmarind;

namespace {

data::DMatrix make(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::vector<float> values(rows * cols);
  std::vector<float> labels(rows);
  rng::Rng r(seed);
  rng::NormalSpare spare;
  for (std::size_t i = 0; i < rows; ++i) {
    double y = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      // Within (-4, 4), so that added rows stay inside the training bins.
      const double z = std::fmax(-3.9, std::fmin(3.9, r.normal(spare)));
      values[i * cols + c] = static_cast<float>(z);
      if (c < 8) y += std::sin(z * static_cast<double>(c + 1)) / static_cast<double>(c + 1);
    }
    labels[i] = static_cast<float>(y + 0.3 * r.normal(spare));
  }
  return data::DMatrix::from_dense_vec(std::move(values), rows, cols).with_label_matrix(labels, 1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto rows = static_cast<std::size_t>(std::fmax(10000.0, 1e6 * scale));
  const std::size_t cols = 28;
  const std::size_t rounds = 200;
  const config::TrainingParams params = config::xgboost::params_from_flat_map(json::parse(
      R"({"objective": "reg:squarederror", "tree_method": "hist", "max_depth": 6, "eta": 0.1, "max_bin": 256})"));
  const data::DMatrix train = make(rows, cols, 1);
  const std::size_t changed = rows / 200;
  const data::DMatrix additions = make(changed, cols, 2);
  std::vector<std::uint64_t> deletions;
  for (std::size_t i = 0; i < changed; ++i) deletions.push_back(i * 200 + 17);

  auto t0 = std::chrono::steady_clock::now();
  model::BoostedModel model = training::api::train(params, train, rounds);
  const double train_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  training::online::OnlineModel om = training::online::OnlineModel::from_model(
      model, params, train, training::online::OnlineParams::approximate(0.1),
      std::numeric_limits<std::uint64_t>::max());
  const double create_s = seconds_since(t0);
  const std::uint64_t cache_bytes = om.cache()->bytes();
  std::uint64_t nodes = 0;
  for (const auto& t : model.trees()) nodes += t.nodes.size();

  t0 = std::chrono::steady_clock::now();
  const training::online::UpdateReport report = om.update_with_commit(&additions, deletions, {}, {});
  const double update_s = seconds_since(t0);

  std::vector<bool> deleted(rows, false);
  for (std::uint64_t d : deletions) deleted[d] = true;
  const data::DMatrix composed = training::online::compose(train, deleted, &additions);
  t0 = std::chrono::steady_clock::now();
  const model::BoostedModel retrained = training::api::train(params, composed, rounds);
  const double exact_s = seconds_since(t0);

  std::printf("rows %zu x %zu, %zu rounds of depth 6; deleting and adding %zu rows\n", rows, cols, rounds, changed);
  std::printf("  training              %8.2f s\n", train_s);
  std::printf("  cache creation        %8.2f s, %.1f MB\n", create_s, static_cast<double>(cache_bytes) / 1e6);
  std::printf(
      "  approximate update    %8.2f s: kept %llu of %llu nodes, %llu subtrees regrown, %llu rows "
      "rederived\n",
      update_s, static_cast<unsigned long long>(report.kept_nodes), static_cast<unsigned long long>(nodes),
      static_cast<unsigned long long>(report.regrown), static_cast<unsigned long long>(report.rederived_rows));
  std::printf("  exact retraining      %8.2f s (%zu trees)\n", exact_s, retrained.trees().size());
  std::printf("  speed-up              %8.1fx (target: at least 10x)\n", exact_s / update_s);
  return 0;
}
