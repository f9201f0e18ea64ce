// Save and load of a 1000-tree model in the two native forms: sizes, and
// the best of several runs of encoding and decoding (decoding includes the
// structural validation).
//
// Two models: 1000 full trees of depth 6 over 100 features with random
// thresholds and leaf values (little for zstd to find), and a model trained
// for 1000 rounds of depth 6 on 5000 synthetic rows of 20 features.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/xgboost/parse.h"
#include "data/dmatrix.h"
#include "json/reader.h"
#include "model/boosted_model.h"
#include "model/codec.h"
#include "training/api.h"

#include "random_trees.h"

using namespace velmarind;

namespace {

using bench::full_tree;
using bench::Lcg;
using bench::seconds_since;

model::BoostedModel trained_model() {
  const std::size_t rows = 5000, cols = 20;
  Lcg g;
  std::vector<float> values(rows * cols);
  std::vector<float> labels(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    double f = 0.0;
    for (std::size_t c = 0; c < cols; ++c) {
      const float x = g.unit() * 4.0f - 2.0f;
      values[i * cols + c] = x;
      if (c < 5) f += std::sin(static_cast<double>(x) * static_cast<double>(c + 1));
    }
    labels[i] = static_cast<float>(f + 0.1 * (g.unit() - 0.5));
  }
  const data::DMatrix x = data::DMatrix::from_dense_vec(std::move(values), rows, cols).with_label_matrix(labels, 1);
  const config::TrainingParams p =
      config::xgboost::params_from_flat_map(json::parse(R"({"max_depth": 6, "eta": 0.05})"));
  return training::api::train(p, x, 1000);
}

void measure(const char* name, const model::BoostedModel& m) {
  std::size_t nodes = 0;
  for (const auto& t : m.trees()) nodes += t.nodes.size();
  std::printf("%s: %zu trees, %zu nodes\n", name, m.trees().size(), nodes);
  for (model::ModelFormat f : {model::ModelFormat::Binary, model::ModelFormat::Json}) {
    const int runs = 7;
    double save = 1e9, load = 1e9;
    std::size_t size = 0;
    for (int r = 0; r < runs; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      const model::Bytes bytes = model::encode(m, f);
      save = std::min(save, seconds_since(t0));
      size = bytes.size();
      t0 = std::chrono::steady_clock::now();
      const model::BoostedModel back = model::decode(bytes, f);
      load = std::min(load, seconds_since(t0));
      if (back.trees().size() != m.trees().size()) std::printf("round trip lost trees\n");
    }
    std::printf("  %-6s %10zu bytes  save %8.2f ms  load %8.2f ms\n", std::string(model::format_name(f)).c_str(),
                size, save * 1e3, load * 1e3);
  }
}

}  // namespace

int main() {
  Lcg g;
  model::BoostedModel m;
  m.n_features = 100;
  for (std::size_t t = 0; t < 1000; ++t) m.push_tree_weighted(full_tree(g, 100, 6, true), 1.0f);
  m.tree_weights = model::TreeWeights::unit();
  measure("random full trees", m);
  measure("trained", trained_model());
  return 0;
}
