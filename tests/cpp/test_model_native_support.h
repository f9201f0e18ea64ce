// Fixtures of the model-format tests: a zoo of valid models (one per output
// layout and objective kind), models holding every optional record, and a
// section-level editor of native files that rebuilds a frame with a correct
// checksum, so that a test reaches the readers behind the container.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zstd.h>

#include "config/objective.h"
#include "model/boosted_model.h"
#include "model/container.h"
#include "model/native.h"
#include "objective/build.h"
#include "test_model_support.h"

namespace velmarind::model::testing {

struct NamedModel {
  std::string name;
  BoostedModel model;
};

// A random scalar-leaf model for the built-in objective `name`, with as many
// outputs as its loss has; none while this build has no loss of that name.
inline std::optional<BoostedModel> model_for(std::uint64_t seed, std::string_view name,
                                             const objective::ObjectiveParts& parts, double max_delta_step = 0.0) {
  const objective::Objective o = *objective::Objective::from_parts(name, parts);
  objective::LossContext context;
  context.max_delta_step = max_delta_step;
  std::size_t outputs = 0;
  try {
    outputs = objective::build_loss(o, context)->n_outputs();
  } catch (const VelmarindError&) {
    return std::nullopt;
  }
  ModelShape shape;
  shape.tree.categorical = 0.2;
  shape.n_outputs = outputs;
  shape.rounds = 3;
  BoostedModel m = random_model(seed, shape);
  m.num_class = name.starts_with("multi:") ? outputs : 0;
  m.set_objective(ModelObjective::built_in(o), max_delta_step);
  return m;
}

// Valid models of every layout and objective kind the formats carry.
inline std::vector<NamedModel> model_zoo() {
  std::vector<NamedModel> zoo;
  {
    ModelShape shape;
    shape.tree.categorical = 0.3;
    shape.rounds = 5;
    BoostedModel m = random_model(1, shape);
    m.best_iteration = 2;
    zoo.push_back({"weighted-categorical-best-iteration", std::move(m)});
  }
  {
    ModelShape shape;
    shape.weighted = false;
    BoostedModel m = random_model(2, shape);
    m.tree_weights = TreeWeights::unit();
    zoo.push_back({"unit-weights", std::move(m)});
  }
  {
    ModelShape shape;
    shape.weighted = false;
    zoo.push_back({"explicit-weights-of-one", random_model(3, shape)});
  }
  {
    ModelShape shape;
    shape.n_outputs = 3;
    shape.tree.leaf_vector = 3;
    shape.tree.max_depth = 3;
    zoo.push_back({"vector-leaves", random_model(4, shape)});
  }
  {
    ModelShape shape;
    shape.n_outputs = 3;
    shape.num_parallel_tree = 2;
    shape.tree.max_depth = 3;
    zoo.push_back({"multiclass-parallel-trees", random_model(5, shape)});
  }
  {
    BoostedModel m;
    m.n_features = 4;
    m.base_score = {0.5f};
    zoo.push_back({"no-trees", std::move(m)});
  }
  {
    BoostedModel m = random_model(6, ModelShape{});
    m.set_objective(ModelObjective::custom("my-loss"), 0.0);
    zoo.push_back({"custom-objective", std::move(m)});
  }
  // Objectives whose losses this build has.
  auto add = [&](std::string name, std::optional<BoostedModel> m) {
    if (m) zoo.push_back({std::move(name), std::move(*m)});
  };
  objective::ObjectiveParts parts;
  parts.scale_pos_weight = 2.5;
  add("binary:logistic", model_for(7, "binary:logistic", parts));
  add("count:poisson", model_for(8, "count:poisson", {}, 0.7));
  parts = {};
  parts.tweedie_variance_power = 1.25;
  add("reg:tweedie", model_for(9, "reg:tweedie", parts));
  parts = {};
  parts.huber_slope = 0.5;
  add("reg:pseudohubererror", model_for(10, "reg:pseudohubererror", parts));
  parts = {};
  parts.quantile_alpha = {0.1, 0.5, 0.9};
  add("reg:quantileerror", model_for(11, "reg:quantileerror", parts));
  parts = {};
  parts.expectile_alpha = {0.25, 0.75};
  add("reg:expectileerror", model_for(12, "reg:expectileerror", parts));
  parts = {};
  parts.aft_loss_distribution = objective::AftDistribution::Logistic;
  parts.aft_loss_distribution_scale = 2.0;
  add("survival:aft", model_for(13, "survival:aft", parts));
  parts = {};
  parts.lambdarank_num_pair_per_sample = 8;
  add("rank:ndcg", model_for(14, "rank:ndcg", parts));
  parts = {};
  parts.dist_gradient = objective::DistGradient::Natural;
  parts.dist_split_direction = objective::DistSplitDirection::Cyclic;
  add("dist:gamma", model_for(15, "dist:gamma", parts));
  add("dist:poisson", model_for(16, "dist:poisson", {}));
  add("survival:cox", model_for(17, "survival:cox", {}));
  add("reg:gamma", model_for(18, "reg:gamma", {}));
  add("reg:absoluteerror", model_for(19, "reg:absoluteerror", {}));
  add("binary:hinge", model_for(20, "binary:hinge", {}));
  parts = {};
  parts.num_class = 3;
  add("multi:softmax", model_for(22, "multi:softmax", parts));
  return zoo;
}

// A model holding every optional record and linear leaves, structurally
// sound but refused by this build's validation: the readers are checked on
// it without validating.
inline BoostedModel model_with_records() {
  BoostedModel m = random_model(21, ModelShape{});
  tree::RegTree& t = m.trees_mut()[1];
  tree::LinearLeaves lin;
  lin.offsets.push_back(0);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    if (t.nodes[i].is_leaf()) {
      lin.features.push_back(static_cast<std::uint32_t>(i % 6));
      lin.coeffs.push_back(0.125 * static_cast<double>(i) - 1.0);
    }
    lin.intercepts.push_back(t.nodes[i].is_leaf() ? 0.5 + static_cast<double>(i) : 0.0);
    lin.offsets.push_back(static_cast<std::uint32_t>(lin.features.size()));
  }
  t.linear = std::move(lin);
  m.linear = LinearModel{{0.25f, -1.5f, 0.0f, 2.0f, 3.5f, -0.0f}, {0.75f}};
  m.shrinkage = Shrinkage{{1.0, 0.5, 0.25, 0.125}, {0.3f}};
  m.boulevard = BoulevardInfo{0.1, 0.5, 0.8, 1.5, 2.25, 12345678901234ull, true};
  EbmInfo e;
  e.terms = {{0}, {1, 4}, {5}};
  e.tree_terms.assign(m.trees().size(), 1);
  e.term_means = {0.5, -0.25, 1e-300};
  e.boulevard = EbmBoulevard{0.5, 0.75, 2.0};
  m.ebm = std::move(e);
  return m;
}

// One section of a native file, as the editor sees it.
struct Section {
  std::string name;
  std::uint8_t flags = 1;
  Bytes data;
};

// The sections of a raw native frame (the frame's checksum is not checked).
inline std::vector<Section> sections_of(ByteView frame) {
  const ByteView body = frame.subspan(5, frame.size() - 13);
  const std::uint32_t count = le::get<std::uint32_t>(body.data());
  std::vector<Section> out;
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    Section s;
    const std::size_t n = body[at++];
    s.name.assign(reinterpret_cast<const char*>(body.data() + at), n);
    at += n;
    s.flags = body[at++];
    s.data.resize(static_cast<std::size_t>(le::get<std::uint64_t>(body.data() + at)));
    at += 8;
    out.push_back(std::move(s));
  }
  for (Section& s : out) {
    std::copy(body.begin() + static_cast<std::ptrdiff_t>(at),
              body.begin() + static_cast<std::ptrdiff_t>(at + s.data.size()), s.data.begin());
    at += s.data.size();
  }
  return out;
}

inline std::vector<Section> sections_of(const BoostedModel& m) {
  Bytes raw;
  NATIVE_CONTAINER.frame_into(native::sections(m), raw);
  return sections_of(raw);
}

// A raw frame of `sections` with `trailing` bytes after the last blob, under
// a correct checksum.
inline Bytes frame_of(const std::vector<Section>& sections, const Bytes& trailing = {},
                      std::uint32_t magic = NATIVE_CONTAINER.magic,
                      std::uint8_t version = NATIVE_CONTAINER.version) {
  Bytes f;
  le::put<std::uint32_t>(f, magic);
  f.push_back(version);
  le::put<std::uint32_t>(f, static_cast<std::uint32_t>(sections.size()));
  for (const Section& s : sections) {
    f.push_back(static_cast<std::uint8_t>(s.name.size()));
    f.insert(f.end(), s.name.begin(), s.name.end());
    f.push_back(s.flags);
    le::put<std::uint64_t>(f, s.data.size());
  }
  for (const Section& s : sections) f.insert(f.end(), s.data.begin(), s.data.end());
  f.insert(f.end(), trailing.begin(), trailing.end());
  le::put<std::uint64_t>(f, container::xxh64(f));
  return f;
}

inline Section* find_section(std::vector<Section>& sections, std::string_view name) {
  for (Section& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

inline void remove_section(std::vector<Section>& sections, std::string_view name) {
  std::erase_if(sections, [&](const Section& s) { return s.name == name; });
}

template <class T>
Bytes le_values(std::initializer_list<T> values) {
  Bytes out;
  for (T v : values) le::put<T>(out, v);
  return out;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Plain zstd compression of `bytes` at level 3.
inline Bytes zstd_compress(ByteView bytes) {
  Bytes out(ZSTD_compressBound(bytes.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

}  // namespace velmarind::model::testing
