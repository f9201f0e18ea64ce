// Writes the seed corpus of the fuzz targets: small valid files and
// documents of models with numeric and categorical splits, vector leaves,
// linear leaves, a linear booster, explicit tree weights, trained DART and
// Boulevard models, classic and Boulevard EBMs, every optional record, and
// a split on a column beyond the compact forest's.
//
//   make_seeds <corpus directory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/objective.h"
#include "config/xgboost/parse.h"
#include "data/dmatrix.h"
#include "diffusion/forest/forest.h"
#include "diffusion/model.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/boosted_model.h"
#include "model/codec.h"
#include "model/compact/encode.h"
#include "model/container.h"
#include "model/native.h"
#include "model/native_json.h"
#include "training/api.h"

using namespace velmarind;

namespace {

model::BoostedModel small_model() {
  model::BoostedModel m;
  m.n_features = 3;
  m.base_score = {0.5f};
  tree::RegTree t = tree::RegTree::with_root(0.0f, 4.0f);
  const auto [l, r] = t.expand(0, tree::NodeSplit{2, false, tree::SplitRule{tree::SplitRule::Categories{{1, 3}}}},
                               -0.5f, 1.0f, 0.25f, 3.0f);
  t.expand(r, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{1.5f}}}, 0.75f, 1.0f, -1.0f,
           2.0f);
  (void)l;
  m.push_tree_weighted(t, 0.5f);
  m.push_tree_weighted(tree::RegTree::with_root(0.125f, 4.0f), 1.0f);
  m.best_iteration = 1;
  return m;
}

// The small model as a model-shrinkage model: coefficients (1, 0.5) derive
// its weights (0.5, 1) and its intercept 0.5 from 1.
model::BoostedModel shrunk_model() {
  model::BoostedModel m = small_model();
  m.shrinkage = model::Shrinkage{{1.0, 0.5}, {1.0f}};
  return m;
}

model::BoostedModel vector_model() {
  model::BoostedModel m;
  m.n_features = 2;
  m.n_outputs = 2;
  m.num_class = 2;
  m.base_score = {0.0f, 0.0f};
  objective::ObjectiveParts parts;
  parts.num_class = 2;
  m.set_objective(model::ModelObjective::built_in(*objective::Objective::from_parts("multi:softprob", parts)), 0.0);
  tree::RegTree t = tree::RegTree::with_root(0.0f, 2.0f, 2);
  t.expand(0, tree::NodeSplit{1, true, tree::SplitRule{tree::SplitRule::Threshold{0.5f}}}, 0.0f, 1.0f, 0.0f, 1.0f);
  t.leaf_vectors = {0.0f, 0.0f, 0.5f, -0.5f, -0.25f, 0.25f};
  m.trees_mut().push_back(t);
  return m;
}

model::BoostedModel records_model() {
  model::BoostedModel m = small_model();
  tree::RegTree& t = m.trees_mut()[1];
  t.linear = tree::LinearLeaves{{0, 1}, {0.5}, {2}, {0.25}};
  m.linear = model::LinearModel{{0.25f, -1.5f, 1.0f}, {0.75f}};
  m.shrinkage = model::Shrinkage{{1.0, 0.5}, {0.3f}};
  m.boulevard = model::BoulevardInfo{0.1, 0.5, 0.8, 1.5, 2.25, 7, true};
  m.ebm = model::EbmInfo{{{0}, {1, 2}}, {1, 0}, {0.5, -0.25}, model::EbmBoulevard{0.5, 0.75, 2.0}};
  return m;
}

// An EBM over three features (feature 2 categorical): main terms 0 and 2
// and the pair (0, 1), two rounds of the main terms and one of the pair,
// in the order a Boulevard EBM's stages need; `boulevard` adds its record.
model::BoostedModel ebm_model(bool boulevard) {
  model::BoostedModel m;
  m.n_features = 3;
  m.base_score = {0.25f};
  const auto stump = [](std::uint32_t feature, float threshold, float left, float right) {
    tree::RegTree t = tree::RegTree::with_root(0.0f, 2.0f);
    t.expand(0, tree::NodeSplit{feature, true, tree::SplitRule{tree::SplitRule::Threshold{threshold}}}, left, 1.0f,
             right, 1.0f);
    return t;
  };
  const auto categories = [](std::vector<std::uint32_t> left_set, float left, float right) {
    tree::RegTree t = tree::RegTree::with_root(0.0f, 2.0f);
    t.expand(0, tree::NodeSplit{2, false, tree::SplitRule{tree::SplitRule::Categories{std::move(left_set)}}}, left,
             1.0f, right, 1.0f);
    return t;
  };
  tree::RegTree pair = stump(0, 0.5f, 0.0f, 0.0f);
  pair.expand(1, tree::NodeSplit{1, false, tree::SplitRule{tree::SplitRule::Threshold{-1.0f}}}, 0.125f, 0.5f, -0.5f,
              0.5f);
  pair.expand(2, tree::NodeSplit{0, true, tree::SplitRule{tree::SplitRule::Threshold{2.0f}}}, 0.25f, 0.5f, 0.75f,
              0.5f);
  for (tree::RegTree t : {stump(0, 0.5f, -0.5f, 0.5f), categories({1, 3}, 0.25f, -0.25f),
                          stump(0, 1.5f, -0.25f, 0.125f), categories({0, 4}, -0.125f, 0.0625f), pair}) {
    m.push_tree_weighted(std::move(t), 1.0f);
  }
  m.ebm = model::EbmInfo{{{0}, {2}, {0, 1}}, {0, 1, 0, 1, 2}, {0.125, -0.0625, 0.25}, std::nullopt};
  if (boulevard) m.ebm->boulevard = model::EbmBoulevard{0.5, 0.8, 1.0};
  m.validate_structure();
  return m;
}

// A one-feature-per-level chain of `depth` splits, leaves hanging left.
tree::RegTree chain(std::uint32_t depth) {
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  std::size_t node = 0;
  for (std::uint32_t d = 0; d < depth; ++d) {
    const auto [l, r] =
        t.expand(node,
                 tree::NodeSplit{d % 3, d % 2 == 0,
                                 tree::SplitRule{tree::SplitRule::Threshold{0.25f * static_cast<float>(d)}}},
                 static_cast<float>(d), 1.0f, -static_cast<float>(d), 1.0f);
    (void)l;
    node = r;
  }
  return t;
}

// The compact encodings the compact reader is seeded with: no trees, one
// leaf, a stump, category sets, per-split default directions (mode 2), a
// preorder tree, chains of depth 24 (the deepest heap) and 25, tree weights.
std::vector<std::pair<std::string, model::BoostedModel>> compact_models() {
  std::vector<std::pair<std::string, model::BoostedModel>> out;
  model::BoostedModel empty;
  empty.n_features = 4;
  empty.base_score = {0.5f};
  out.emplace_back("no-trees", empty);
  model::BoostedModel leaf = empty;
  leaf.trees_mut().push_back(tree::RegTree::with_root(0.25f, 1.0f));
  out.emplace_back("one-leaf", leaf);
  model::BoostedModel stump = empty;
  tree::RegTree t = tree::RegTree::with_root(0.0f, 1.0f);
  t.expand(0, tree::NodeSplit{2, true, tree::SplitRule{tree::SplitRule::Threshold{1.0f}}}, -0.25f, 1.0f, 0.75f,
           1.0f);
  stump.trees_mut().push_back(t);
  out.emplace_back("stump", stump);
  model::BoostedModel small = small_model();
  out.emplace_back("categorical-weighted-mode-2", small);
  out.emplace_back("shrunk", shrunk_model());
  for (std::uint32_t depth : {5u, 24u, 25u}) {
    model::BoostedModel deep = empty;
    deep.trees_mut().push_back(chain(depth));
    out.emplace_back("chain-" + std::to_string(depth), deep);
  }
  return out;
}

// Two trees, the first with linear leaves on its path column.
model::BoostedModel linear_leaves_model() {
  model::BoostedModel m = small_model();
  tree::RegTree& t = m.trees_mut()[0];
  t.linear = tree::LinearLeaves{{0, 0, 0, 0, 1, 2}, {0.0, 0.5, 0.0, -0.25, 1.5}, {0, 0}, {0.75, -2.0}};
  return m;
}

// A linear booster of two outputs over three features.
// A DART model as training leaves it: three rounds on a tiny regression,
// each round after the first dropping one tree, so every tree carries a
// weight below 1.
model::BoostedModel dart_model() {
  std::vector<float> values, labels;
  for (int r = 0; r < 16; ++r) {
    values.push_back(static_cast<float>(r % 5));
    values.push_back(static_cast<float>((r * 7) % 3));
    labels.push_back(static_cast<float>(r % 5) - 0.5f * static_cast<float>((r * 7) % 3));
  }
  const data::DMatrix x = data::DMatrix::from_dense_vec(values, 16, 2).with_label_matrix(labels, 1);
  const config::TrainingParams p = config::xgboost::params_from_flat_map(
      json::parse(R"({"booster": "dart", "one_drop": true, "max_depth": 2, "min_child_weight": 0, "nthread": 1})"));
  return training::api::train(p, x, 3);
}

// A Boulevard model as training leaves it, with its record.
model::BoostedModel boulevard_model() {
  std::vector<float> values, labels;
  for (int r = 0; r < 16; ++r) {
    values.push_back(static_cast<float>(r % 5));
    labels.push_back(static_cast<float>(r % 5) * 0.5f);
  }
  const data::DMatrix x = data::DMatrix::from_dense_vec(values, 16, 1).with_label_matrix(labels, 1);
  const config::TrainingParams p = config::xgboost::params_from_flat_map(json::parse(
      R"({"booster": "boulevard", "eta": 0.5, "boulevard_truncation": 2, "max_depth": 2, "min_child_weight": 0,
          "nthread": 1})"));
  return training::api::train(p, x, 3);
}

model::BoostedModel gblinear_model() {
  model::BoostedModel m;
  m.n_features = 3;
  m.n_outputs = 2;
  m.n_targets = 2;
  m.base_score = {0.5f, -0.5f};
  m.linear = model::LinearModel{{0.25f, -1.5f, 1.0f, 0.0f, 2.0f, -0.125f}, {0.75f, -0.25f}};
  return m;
}

// A one-output regressor over `n_features` inputs, split on the last.
model::BoostedModel regressor(std::size_t n_features) {
  model::BoostedModel m;
  m.n_features = n_features;
  m.base_score = {0.0f};
  tree::RegTree t = tree::RegTree::with_root(0.0f, 4.0f);
  t.expand(0,
           tree::NodeSplit{static_cast<std::uint32_t>(n_features - 1), true,
                           tree::SplitRule{tree::SplitRule::Threshold{0.5f}}},
           -0.25f, 2.0f, 0.5f, 2.0f);
  m.push_tree_weighted(t, 1.0f);
  return m;
}

// The features of a regressor whose split lies beyond the compact
// forest's columns (below 2^27).
constexpr std::size_t WIDE_FEATURES = (std::size_t{1} << 27) + 2;

// A flow model (one output, one feature, one time column) and a
// residualized score model with log-normal times, the noise-level column
// and the edm parameterisation.
std::vector<std::pair<std::string, diffusion::DiffusionModel>> diffusion_models() {
  using namespace diffusion;
  std::vector<std::pair<std::string, DiffusionModel>> out;
  out.emplace_back(
      "flow",
      DiffusionModel{regressor(3),
                     Method(FlowMatchingConfig{VariancePreservingPath{0.1, 20.0}, UniformTime{}, OdeSolver::Heun}),
                     {0.5},
                     {2.0},
                     std::nullopt,
                     4,
                     1,
                     1});
  out.emplace_back(
      "score",
      DiffusionModel{regressor(4),
                     Method(ScoreConfig{VarianceExploding{0.01, 10.0}, Edm{0.5}, true, LogNoiseNormal{-1.0, 1.5}}),
                     {-1.0},
                     {0.25},
                     FittedResidualizer{{regressor(1), regressor(1)}, {0.0}, {1.0}},
                     8,
                     1,
                     1});
  return out;
}

// An unconditional flow forest over one continuous column, and a
// class-conditional diffusion forest with one model per encoded slot over a
// continuous and a three-category column.
std::vector<std::pair<std::string, diffusion::forest::ForestModel>> forest_models() {
  using namespace diffusion::forest;
  std::vector<std::pair<std::string, ForestModel>> out;
  ForestModel flow{FlowMethod{}, 2, {Column{ColumnKind::Continuous, -1.0, 2.5, {}}}, {Scale{-1.0, 3.5}}, {}, {},
                   false,        {}};
  flow.models = {regressor(1), regressor(1)};
  out.emplace_back("flow", std::move(flow));
  ForestModel diff{
      DiffusionMethod{0.1, 8.0},
      2,
      {Column{ColumnKind::Integer, 0.0, 4.0, {}}, Column{ColumnKind::Categorical, 0.0, 2.0, {0.0, 1.0, 2.0}}},
      {Scale{0.0, 4.0}, Scale{0.0, 1.0}, Scale{0.0, 1.0}},
      {-0.5, 3.0},
      {0.25, 0.75},
      true,
      {}};
  for (int k = 0; k < 12; ++k) diff.models.push_back(regressor(3));
  out.emplace_back("diffusion", std::move(diff));
  return out;
}

void write(const std::filesystem::path& dir, const std::string& name, const model::Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

model::Bytes text_bytes(const std::string& s) { return model::Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus directory>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::pair<const char*, model::BoostedModel> models[] = {{"small", small_model()},
                                                                {"vector", vector_model()},
                                                                {"records", records_model()},
                                                                {"linear-leaves", linear_leaves_model()},
                                                                {"gblinear", gblinear_model()},
                                                                {"shrunk", shrunk_model()},
                                                                {"dart", dart_model()},
                                                                {"boulevard", boulevard_model()},
                                                                {"ebm", ebm_model(false)},
                                                                {"ebm-boulevard", ebm_model(true)},
                                                                {"wide", regressor(WIDE_FEATURES)}};
  for (const auto& [name, m] : models) {
    const std::string n = name;
    const model::Bytes sealed = model::native::encode(m);
    model::Bytes raw;
    model::NATIVE_CONTAINER.frame_into(model::native::sections(m), raw);
    const model::Bytes body(raw.begin() + 5, raw.end() - 8);
    write(root / "native_model", n + "-sealed", sealed);
    write(root / "native_model", n + "-raw", raw);
    write(root / "container", n + "-sealed", sealed);
    write(root / "container", n + "-raw", raw);
    write(root / "sections", n + "-body", body);
    write(root / "native_model", n + "-body", body);
    json::Writer w = json::Writer::compact();
    model::native_json::serialize(m, w);
    write(root / "json_model", n + "-compact.json", text_bytes(w.text()));
  }
  write(root / "json_model", "small-pretty.json", text_bytes(model::native_json::to_document(models[0].second)));
  write(root / "xgboost_model", "ours-wide.json",
        model::encode(regressor(WIDE_FEATURES), model::ModelFormat::XgboostJson));
  for (const auto& [name, m] : compact_models())
    write(root / "compact_model", name, model::compact::encode::encode(m));
  for (const auto& [name, m] : diffusion_models()) {
    m.validate();
    const model::Bytes sealed = m.encode(diffusion::DiffusionFormat::Binary);
    const model::Bytes raw = model::container::unpack(sealed).take_buffer();
    write(root / "diffusion_model", name + "-sealed", sealed);
    write(root / "diffusion_model", name + "-body", model::Bytes(raw.begin() + 5, raw.end() - 8));
    write(root / "diffusion_model", name + ".json", m.encode(diffusion::DiffusionFormat::Json));
  }
  for (const auto& [name, m] : forest_models()) {
    m.validate();
    const model::Bytes sealed = m.encode(diffusion::DiffusionFormat::Binary);
    const model::Bytes raw = model::container::unpack(sealed).take_buffer();
    write(root / "forest_model", name + "-sealed", sealed);
    write(root / "forest_model", name + "-body", model::Bytes(raw.begin() + 5, raw.end() - 8));
    write(root / "forest_model", name + ".json", m.encode(diffusion::DiffusionFormat::Json));
  }
  return 0;
}
