// Feature contributions and interactions of tree models by path-dependent
// SHAP values, computed with an integral form of tree SHAP: every Shapley
// weight becomes an integral over [0, 1] evaluated by a fixed 8-point
// quadrature rule while each tree is walked once per row.
//
// Along the path to a node, a feature j met on edges e1..em has the ratio
// r_j = product of hot(e) / fraction(e) (1 / the product of its fractions
// while every edge is hot, 0 once one is cold); the path polynomial is
// G(t) = product over the path's features of (1 + (r_j - 1) t). With
// rho(r, t) = (r - 1) / (1 + (r - 1) t), a leaf of value v contributes
// v x scale x integral of rho(r_j, t) G(t) dt to feature j, which the walk
// accumulates edge by edge; the quadrature is exact while no root-to-leaf
// path holds more than 8 distinct features.
//
// Every walk is iterative (an explicit frame stack), since tree depths come
// from model files, and polls the cancel token as it goes: one deep tree
// is a piece of work of any length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/boosted_model.h"
#include "tree/regtree.h"

namespace velmarind::model::shap {

inline constexpr std::size_t POINTS = 8;

struct QuadratureRule {
  std::array<float, POINTS> points{};
  std::array<float, POINTS> weights{};
};

// The 8-point Gauss-Legendre rule on [0, 1] moved by t = s^2.
QuadratureRule endpoint_quadrature();
// The process-wide rule, built once on first use.
const QuadratureRule& rule();

struct ShapNode {
  std::uint32_t split_feature = 0;
  float split_cond = 0.0f;
  std::uint32_t cat_begin = 0;
  std::uint32_t cat_end = 0;
  bool default_left = true;
  bool is_categorical = false;
  // The left child of a numeric split, the right child of a categorical
  // one; `second` is the other child; -1 on a leaf.
  std::int32_t first = -1;
  std::int32_t second = -1;
  float first_fraction = 0.0f;
  float second_fraction = 0.0f;
  float leaf_value = 0.0f;
};

struct ShapTree {
  std::vector<ShapNode> nodes;
  std::vector<std::uint32_t> categories;
  std::vector<std::uint32_t> features;  // distinct split features, ascending
};

struct ShapForest {
  std::vector<ShapTree> trees;
  std::vector<float> weights;                      // per tree
  std::vector<float> bias;                         // per output group
  std::vector<std::vector<std::size_t>> by_group;  // tree indices per group
};

// The forest of the first `n_used` trees for `groups` outputs; throws
// `VelmarindError::ModelFormat` for a negative or NaN node cover.
ShapForest shap_forest(const BoostedModel& model, std::size_t n_used, std::size_t groups);

// The cover-weighted mean leaf value below `node`.
double root_mean_value(const tree::RegTree& tree, std::size_t node);
// Adds scale x the cover-weighted mean of each leaf-vector entry k < n
// below `node` into out[k].
void root_mean_values(const tree::RegTree& tree, std::size_t node, std::span<double> out, std::size_t n,
                      double scale);

// The f64 recomputation of one edge's delta.
float edge_delta_f64(const QuadratureRule& rule, std::span<const float, POINTS> s, double r_new, double r_old);

}  // namespace velmarind::model::shap
