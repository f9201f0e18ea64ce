// The native binary model form: one section table in a section container
// (magic "VLM\0", version 3, name "native model"), sealed with zstd.
//
// Every part of a model is a named section of flat little-endian values;
// trees are stored column-wise, each node field one array over the nodes of
// all trees, with per-tree counts saying where each tree starts:
//
//   model.objective               R  text, the objective's name
//   model.writer                  O  text "velmarind 0.3.0", never read
//   model.base_score              R  f32 per output
//   model.num_class, model.n_outputs, model.n_targets, model.n_features
//                                 R  u64 each
//   model.best_iteration          R  u64, only when the model has one
//   model.tree_weights            R  f32 per tree, empty for unit weights
//   model.num_parallel_tree       R  u64
//   shrinkage.factors             R  f64 per iteration    } only with a
//   shrinkage.base_score          R  f32 per output       } shrinkage record
//   gblinear.weights, gblinear.bias  R  f32 arrays, only with a linear booster
//   tree.node_count               R  u32 per tree
//   node.split_feature, node.split_cond, node.left, node.right,
//   node.leaf_value, node.sum_hess, node.split_gain, node.cat_begin,
//   node.cat_end                  R  one value per node (u32, f32, i32, i32,
//                                    f32, f32, f32, u32, u32)
//   node.flags                    R  u8 per node: bit 0 default_left, bit 1
//                                    is_categorical
//   tree.category_count           R  u32 per tree
//   tree.categories               R  u32, every tree's list, tree after tree
//   tree.size_leaf_vector         R  u32 per tree
//   tree.leaf_vectors             R  f32, tree after tree
//   tree.has_linear               R  u8 per tree, 0 or 1
//   leaf_linear.offsets, .intercepts, .features, .coeffs
//                                 R  the linear leaves of the trees that have
//                                    them, tree after tree (u32, f64, u32, f64)
//   boulevard.*                   O  dropout, learning_rate, subsample,
//                                    reg_lambda, truncation (0.0 = unset)
//                                    as f64; seed and intercept_from_labels
//                                    as u64
//   ebm.term_sizes, ebm.term_features, ebm.tree_terms (u32), ebm.term_means
//   (f64), ebm.boulevard (three f64)  O
//   objective.*                   R  the twelve stored objective parameters
//                                    (objective.distribution only when the
//                                    parameters name a family)
//
// Reading accepts sealed and raw frames, refuses trailing bytes after the
// last section, tolerates unknown optional sections and rebuilds the model
// without validating it; `decode` adds the structural validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/boosted_model.h"
#include "model/container.h"
#include "model/objective.h"
#include "model/records.h"
#include "model/sections.h"
#include "tree/regtree.h"

namespace velmarind::model {

inline constexpr ContainerFormat NATIVE_CONTAINER{magic_of('V', 'L', 'M', '\0'), 3, "native model"};
// The magic of the files of the first release line, which this one cannot
// read.
inline constexpr std::uint32_t LEGACY_NATIVE_MAGIC = magic_of('K', 'T', 'W', '\0');

namespace native {

// The 58 section names the reader knows, in the order in which the record
// readers scan them.
extern const std::span<const std::string_view> SECTION_NAMES;
// The sections of the twelve stored objective parameters ("objective.*"),
// which other formats store alike.
extern const std::span<const std::string_view> OBJECTIVE_SECTION_NAMES;
// Whether the reader knows `name`.
bool is_known_section(std::string_view name) noexcept;

// A decoded section array read piece by piece.
template <class T>
class Cursor {
 public:
  Cursor(std::string_view name, std::vector<T> values) : name_(name), values_(std::move(values)) {}

  // The next `n` values; "section `{}` has the wrong length" when fewer
  // remain.
  std::vector<T> take(std::uint64_t n);
  bool used_up() const noexcept { return pos_ == values_.size(); }
  std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
  std::vector<T> values_;
  std::size_t pos_ = 0;
};

// The model's sections in writing order. Fails only with "model is too
// large for the native format".
sections::Writer sections(const BoostedModel& model);
// Appends the twelve stored objective parameters.
void write_objective_params(sections::Writer& writer, const StoredObjectiveParams& params);

// The sealed file of `model`.
Bytes encode(const BoostedModel& model);

// The model of a sealed or raw file, not yet validated.
BoostedModel read(ByteView bytes);
// `read`, then the model's structural validation.
BoostedModel decode(ByteView bytes);

// The record readers `read` is made of.
std::vector<tree::RegTree> read_trees(const Sections& s);
StoredObjectiveParams read_objective_params(const Sections& s, StoredObjectiveParams defaults);
std::optional<BoulevardInfo> read_boulevard(const Sections& s);
std::optional<EbmInfo> read_ebm(const Sections& s);
std::optional<Shrinkage> read_shrinkage(const Sections& s);

}  // namespace native

namespace container {

// Several native models stored in two sections of another container: the
// byte length of each model's frame, and the frames back to back.
struct StoredModels {
  std::vector<std::uint64_t> lengths;
  Bytes blob;
};

// Every model as an unsealed native frame, in order.
StoredModels write_models(std::span<const BoostedModel> models);

// The models of `blob`, each read and validated. `lengths_name` and
// `models_name` are the two sections' names, for messages: "section `{}` is
// out of range" for a length beyond the bytes left, "section `{}` has bytes
// past its models" for bytes after the last model.
std::vector<BoostedModel> read_models(std::span<const std::uint64_t> lengths, ByteView blob,
                                      std::string_view lengths_name, std::string_view models_name);

}  // namespace container
}  // namespace velmarind::model
