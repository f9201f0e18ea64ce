#include "model/shap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "error/error.h"
#include "model/row_block.h"
#include "parallel/parallel.h"

namespace velmarind::model::shap {

namespace {

// A feature that is not on the current path.
constexpr double UNSET = -999.0;
constexpr std::uint32_t NONE = 0xFFFFFFFFu;
// Rows per work unit of contributions (the lane count of the group walk).
constexpr std::size_t CHUNK_ROWS = 8;

bool is_set(double r) noexcept { return r != UNSET; }

// The ratio an unset entry stands for in the deltas.
double effective(double r) noexcept { return is_set(r) ? r : 1.0; }

// rho(r, t) in f32, recomputed in f64 when not finite.
float rho(double r, float t) noexcept {
  const float c = static_cast<float>(r) - 1.0f;
  const float v = c / std::fmaf(c, t, 1.0f);
  if (std::isfinite(v)) return v;
  return static_cast<float>((r - 1.0) / std::fma(r - 1.0, static_cast<double>(t), 1.0));
}

float edge_delta(const QuadratureRule& q, std::span<const float, POINTS> s, double r_new, double r_old_raw) {
  const double r_old = effective(r_old_raw);
  // The terms are formed point-wise first (the quotients vectorise), then
  // summed in point order.
  float acc = 0.0f;
  float den[POINTS];
  float term[POINTS];
  if (r_new != 1.0) {
    const float c = static_cast<float>(r_new) - 1.0f;
    for (std::size_t k = 0; k < POINTS; ++k) den[k] = std::fmaf(q.points[k], c, 1.0f);
    for (std::size_t k = 0; k < POINTS; ++k) term[k] = s[k] * c / den[k];
    for (std::size_t k = 0; k < POINTS; ++k) acc = acc + term[k];
  }
  if (r_old != 1.0) {
    const float c = static_cast<float>(r_old) - 1.0f;
    for (std::size_t k = 0; k < POINTS; ++k) den[k] = std::fmaf(q.points[k], c, 1.0f);
    for (std::size_t k = 0; k < POINTS; ++k) term[k] = s[k] * c / den[k];
    for (std::size_t k = 0; k < POINTS; ++k) acc = acc - term[k];
  }
  if (std::isfinite(acc)) return acc;
  return edge_delta_f64(q, s, r_new, r_old);
}

// Whether a row with value `x` (NaN missing) goes to the left child.
bool goes_left(const ShapTree& tree, const ShapNode& n, float x) {
  if (std::isnan(x)) return n.default_left;
  if (n.is_categorical) {
    VELMARIND_CHECK(n.cat_begin <= n.cat_end && n.cat_end <= tree.categories.size(),
                    "a categorical split's range lies outside the tree's categories");
    return tree::in_category_set(
        std::span<const std::uint32_t>(tree.categories).subspan(n.cat_begin, n.cat_end - n.cat_begin), x);
  }
  return x < n.split_cond;
}

// One recursion level of the walk: the node being evaluated, the path
// polynomial and scale that reach it, the sum of its children's results,
// and the edge by which it was entered.
template <std::size_t L>
struct Frame {
  std::uint32_t node = 0;
  std::uint8_t phase = 0;  // children descended so far
  bool has_edge = false;
  std::uint32_t feature = 0;
  float g[L][POINTS];
  float scale[L];
  float s[L][POINTS];
  double r_new[L];
  double r_old[L];
};

// The walk state of L rows: values lane-major (feature f of lane l at
// f * L + l), ratios likewise, and the frame stack.
template <std::size_t L>
struct Lanes {
  std::vector<float> values;
  std::vector<double> ratios;
  std::vector<Frame<L>> frames;

  explicit Lanes(std::size_t n_features) : values(n_features * L), ratios(n_features * L, UNSET) {}
};

// Walks `tree` once for the L rows of `lanes`. `on_descend(feature,
// r_new)` runs before an edge is descended; `on_return(feature, s, r_new,
// r_old)` when the walk comes back up it, before the ratios are restored.
template <std::size_t L, class OnDescend, class OnReturn>
void walk(const ShapTree& tree, const QuadratureRule& q, Lanes<L>& lanes, OnDescend&& on_descend,
          OnReturn&& on_return) {
  const std::vector<ShapNode>& nodes = tree.nodes;
  if (nodes.empty() || nodes[0].first == -1) return;
  auto& frames = lanes.frames;
  frames.clear();
  {
    Frame<L> root;
    root.node = 0;
    for (std::size_t l = 0; l < L; ++l) {
      root.scale[l] = 1.0f;
      for (std::size_t k = 0; k < POINTS; ++k) root.g[l][k] = 1.0f;
    }
    frames.push_back(root);
  }
  float result[L][POINTS];
  while (true) {
    Frame<L>& fr = frames.back();
    const ShapNode& n = nodes[fr.node];
    if (n.first != -1 && fr.phase < 2) {
      // Descend the next edge.
      const bool second = fr.phase == 1;
      fr.phase++;
      const std::int32_t child = second ? n.second : n.first;
      const float pi = second ? n.second_fraction : n.first_fraction;
      const std::uint32_t j = n.split_feature;
      VELMARIND_CHECK(child >= 0 && static_cast<std::size_t>(child) < nodes.size() &&
                          static_cast<std::size_t>(j) * L < lanes.ratios.size(),
                      "a SHAP walk leaves its tree or row");
      Frame<L> c;
      c.node = static_cast<std::uint32_t>(child);
      c.has_edge = true;
      c.feature = j;
      for (std::size_t l = 0; l < L; ++l) {
        const bool left = goes_left(tree, n, lanes.values[j * L + l]);
        const bool hot_first = n.is_categorical ? !left : left;
        const bool hot = hot_first != second;
        const double r_old = lanes.ratios[j * L + l];
        const bool set = is_set(r_old);
        double r_new;
        float factor[POINTS];
        if (hot) {
          if (!set) {
            const float inv = 1.0f / pi;
            r_new = static_cast<double>(inv);
            for (std::size_t k = 0; k < POINTS; ++k) factor[k] = std::fmaf(q.points[k], inv - 1.0f, 1.0f);
          } else {
            const float quotient = static_cast<float>(r_old) / pi;
            r_new = std::isfinite(quotient) ? static_cast<double>(quotient) : r_old / static_cast<double>(pi);
            const float c1 = static_cast<float>(r_new) - 1.0f;
            for (std::size_t k = 0; k < POINTS; ++k) factor[k] = std::fmaf(q.points[k], c1, 1.0f);
          }
        } else {
          r_new = 0.0;
          for (std::size_t k = 0; k < POINTS; ++k) factor[k] = 1.0f - q.points[k];
        }
        float product[POINTS];
        for (std::size_t k = 0; k < POINTS; ++k) product[k] = fr.g[l][k] * factor[k];
        const float a = set ? static_cast<float>(r_old) - 1.0f : 0.0f;
        if (set && a != 0.0f) {
          float divisor[POINTS];
          bool finite = true;
          for (std::size_t k = 0; k < POINTS; ++k) {
            divisor[k] = std::fmaf(q.points[k], a, 1.0f);
            finite = finite && std::isfinite(product[k]) && std::isfinite(divisor[k]);
          }
          if (finite) {
            for (std::size_t k = 0; k < POINTS; ++k) c.g[l][k] = product[k] / divisor[k];
          } else {
            for (std::size_t k = 0; k < POINTS; ++k) {
              if (std::isfinite(product[k]) && std::isfinite(divisor[k])) {
              c.g[l][k] = product[k] / divisor[k];
              } else {
                const double t = static_cast<double>(q.points[k]);
                c.g[l][k] = static_cast<float>(static_cast<double>(fr.g[l][k]) * std::fma(r_new - 1.0, t, 1.0) /
                                               std::fma(r_old - 1.0, t, 1.0));
              }
            }
          }
        } else {
          for (std::size_t k = 0; k < POINTS; ++k) c.g[l][k] = product[k];
        }
        c.scale[l] = pi * fr.scale[l];
        c.r_new[l] = r_new;
        c.r_old[l] = r_old;
        lanes.ratios[j * L + l] = r_new;
      }
      on_descend(j, c.r_new);
      frames.push_back(c);  // invalidates `fr`
      continue;
    }
    // The node is finished: a leaf's value, or the sum of its children.
    if (n.first == -1) {
      for (std::size_t l = 0; l < L; ++l) {
        const float v = n.leaf_value * fr.scale[l];
        for (std::size_t k = 0; k < POINTS; ++k) result[l][k] = (fr.g[l][k] * v) * q.weights[k];
      }
    } else {
      for (std::size_t l = 0; l < L; ++l) {
        for (std::size_t k = 0; k < POINTS; ++k) result[l][k] = fr.s[l][k];
      }
    }
    if (fr.has_edge) {
      on_return(fr.feature, result, fr.r_new, fr.r_old);
      for (std::size_t l = 0; l < L; ++l) lanes.ratios[fr.feature * L + l] = fr.r_old[l];
    }
    frames.pop_back();
    if (frames.empty()) return;
    Frame<L>& parent = frames.back();
    for (std::size_t l = 0; l < L; ++l) {
      for (std::size_t k = 0; k < POINTS; ++k) {
        parent.s[l][k] = parent.phase == 1 ? result[l][k] : parent.s[l][k] + result[l][k];
      }
    }
  }
}

struct Prologue {
  std::vector<float> init;  // rows x groups
  std::size_t n_used = 0;
  std::size_t rows = 0;
  std::size_t groups = 0;
  std::size_t n_features = 0;
  std::size_t width = 0;  // n_features + 1
};

Prologue attribution_prologue(const BoostedModel& model, const data::DMatrix& matrix, const Iterations& iterations,
                              const char* operation) {
  check_prediction_matrix(model, matrix);
  const IterationRange range = model.resolve_iterations(iterations, "iterations");
  const std::size_t per = model.trees_per_iteration();
  if (range.start * per != 0) {
    throw invalid_parameter("iterations", std::string(operation) +
                                              " supports only ranges starting at iteration 0; slice the model instead");
  }
  Prologue p;
  p.n_used = range.end * per;
  if (model.shrinkage && p.n_used != model.trees().size()) {
    throw invalid_parameter("iterations", std::string(operation) +
                                              " of a model trained with model shrinkage covers the whole ensemble "
                                              "only; `slice(..k, 1)` builds the model after `k` iterations");
  }
  for (std::size_t t = 0; t < p.n_used; ++t) {
    if (model.trees()[t].linear) {
      throw VelmarindError::incompatible_model(
          "linear_tree", "SHAP contributions and interactions are not defined for models with linear leaves");
    }
  }
  p.init = initial_margins(model.base_score, Rows::of(matrix));
  p.rows = matrix.n_rows();
  p.groups = model.n_outputs;
  p.n_features = model.n_features;
  p.width = model.n_features + 1;
  return p;
}

// Linear-booster contributions of row r into `out` (groups x width).
void linear_contribs(const BoostedModel& model, const data::DMatrix& matrix, std::size_t r,
                     std::span<const float> init, std::span<float> out) {
  if (!model.linear) return;
  const LinearModel& lin = *model.linear;
  const std::size_t g_count = model.n_outputs;
  const std::size_t width = model.n_features + 1;
  for (std::size_t j = 0; j < matrix.n_cols() && j < model.n_features; ++j) {
    const std::optional<float> x = matrix.get(r, j);
    if (!x) continue;
    for (std::size_t c = 0; c < g_count; ++c) out[c * width + j] = *x * lin.weights[j * g_count + c];
  }
  for (std::size_t c = 0; c < g_count; ++c) out[c * width + width - 1] = init[r * g_count + c] + lin.bias[c];
}

std::size_t checked_product(std::initializer_list<std::size_t> factors) {
  std::size_t p = 1;
  for (std::size_t f : factors) {
    if (__builtin_mul_overflow(p, f, &p)) throw std::bad_array_new_length();
  }
  return p;
}

// Per-task scratch of contributions.
struct ContribScratch {
  std::optional<RowBlock> block;
  Lanes<1> one;
  Lanes<CHUNK_ROWS> eight;
  std::vector<float> contributions;  // lane x n_features

  ContribScratch(const data::DMatrix& matrix, bool trees, std::size_t n_features)
      : one(n_features), eight(n_features), contributions(CHUNK_ROWS * n_features, 0.0f) {
    if (trees) block.emplace(RowBlock::without_wide(matrix));
  }
};

// Per-task scratch of interactions.
struct InteractionScratch {
  std::optional<RowBlock> block;
  Lanes<1> lanes;
  std::vector<float> diag;
  std::vector<std::uint32_t> latest;
  struct PathEntry {
    double ratio;
    std::uint32_t feature;
    std::uint32_t previous;
    bool shadowed;
  };
  std::vector<PathEntry> path;
  std::vector<float> linear_row;

  InteractionScratch(const data::DMatrix& matrix, bool trees, std::size_t n_features, std::size_t cells)
      : lanes(n_features), diag(n_features + 1), latest(n_features, NONE) {
    if (trees) {
      block.emplace(RowBlock::without_wide(matrix));
    } else {
      linear_row.resize(cells);
    }
  }
};

}  // namespace

QuadratureRule endpoint_quadrature() {
  QuadratureRule rule;
  constexpr int N = 8;
  auto legendre = [](double x, double& p8, double& p7) {
    double prev = 1.0;
    double cur = x;
    for (int k = 1; k < N; ++k) {
      const double next = ((2.0 * k + 1.0) * x * cur - k * prev) / (k + 1.0);
      prev = cur;
      cur = next;
    }
    p8 = cur;
    p7 = prev;
  };
  for (int i = 0; i < N; ++i) {
    double x = std::cos(std::numbers::pi * (i + 0.75) / (N + 0.5));
    for (int step = 0; step < 64; ++step) {
      double p8, p7;
      legendre(x, p8, p7);
      const double d = N * (x * p8 - p7) / (x * x - 1.0);
      const double dx = p8 / d;
      x -= dx;
      if (std::fabs(dx) < 1e-15) break;
    }
    double p8, p7;
    legendre(x, p8, p7);
    const double d = N * (x * p8 - p7) / (x * x - 1.0);
    const double s = (x + 1.0) / 2.0;
    const double w = 1.0 / ((1.0 - x * x) * d * d);
    rule.points[7 - i] = static_cast<float>(s * s);
    rule.weights[7 - i] = static_cast<float>(2.0 * s * w);
  }
  return rule;
}

const QuadratureRule& rule() {
  static const QuadratureRule r = endpoint_quadrature();
  return r;
}

float edge_delta_f64(const QuadratureRule& q, std::span<const float, POINTS> s, double r_new, double r_old_raw) {
  const double r_old = effective(r_old_raw);
  auto sum = [&](double r) {
    double acc = 0.0;
    if (r == 1.0) return acc;
    for (std::size_t k = 0; k < POINTS; ++k) {
      acc += static_cast<double>(s[k]) * (r - 1.0) / std::fma(static_cast<double>(q.points[k]), r - 1.0, 1.0);
    }
    return acc;
  };
  return static_cast<float>(sum(r_new) - sum(r_old));
}

namespace {

// Node ids of `tree` below `node` in depth-first preorder, first child
// before second (a numeric split's left child, a categorical split's right
// child).
std::vector<std::size_t> preorder(const tree::RegTree& tree, std::size_t node) {
  std::vector<std::size_t> order;
  std::vector<std::size_t> stack{node};
  while (!stack.empty()) {
    const std::size_t id = stack.back();
    stack.pop_back();
    VELMARIND_CHECK(id < tree.nodes.size() && order.size() < tree.nodes.size(), "a tree walk visits a node twice");
    order.push_back(id);
    const tree::Node& n = tree.nodes[id];
    if (n.left == -1) continue;
    const std::int32_t first = n.is_categorical ? n.right : n.left;
    const std::int32_t second = n.is_categorical ? n.left : n.right;
    stack.push_back(static_cast<std::size_t>(second));
    stack.push_back(static_cast<std::size_t>(first));
  }
  return order;
}

}  // namespace

double root_mean_value(const tree::RegTree& tree, std::size_t node) {
  const std::vector<std::size_t> order = preorder(tree, node);
  std::vector<double> value(tree.nodes.size(), 0.0);
  for (std::size_t i = order.size(); i-- > 0;) {
    const std::size_t id = order[i];
    const tree::Node& n = tree.nodes[id];
    if (n.left == -1) {
      value[id] = n.leaf_value;
      continue;
    }
    const std::size_t first = static_cast<std::size_t>(n.is_categorical ? n.right : n.left);
    const std::size_t second = static_cast<std::size_t>(n.is_categorical ? n.left : n.right);
    const double a = value[first];
    const double b = value[second];
    const double c = n.sum_hess;
    if (c == 0.0) {
      value[id] = (a + b) * 0.5;
    } else {
      value[id] = std::fma(a, static_cast<double>(tree.nodes[first].sum_hess),
                           b * static_cast<double>(tree.nodes[second].sum_hess)) /
                  c;
    }
  }
  return value[node];
}

void root_mean_values(const tree::RegTree& tree, std::size_t node, std::span<double> out, std::size_t n,
                      double scale) {
  const std::size_t len = tree.size_leaf_vector;
  const std::size_t count = std::min({len, n, out.size()});
  std::vector<std::pair<std::size_t, double>> stack{{node, scale}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    const auto [id, s] = stack.back();
    stack.pop_back();
    VELMARIND_CHECK(id < tree.nodes.size() && ++visited <= tree.nodes.size(), "a tree walk visits a node twice");
    const tree::Node& nd = tree.nodes[id];
    if (nd.left == -1) {
      VELMARIND_CHECK((id + 1) * len <= tree.leaf_vectors.size(), "a leaf vector lies outside the tree");
      for (std::size_t k = 0; k < count; ++k) out[k] = std::fma(s, static_cast<double>(tree.leaf_vectors[id * len + k]), out[k]);
      continue;
    }
    const std::size_t first = static_cast<std::size_t>(nd.is_categorical ? nd.right : nd.left);
    const std::size_t second = static_cast<std::size_t>(nd.is_categorical ? nd.left : nd.right);
    const double c = nd.sum_hess;
    double s1, s2;
    if (c == 0.0) {
      s1 = s * 0.5;
      s2 = s * 0.5;
    } else {
      s1 = s * static_cast<double>(tree.nodes[first].sum_hess) / c;
      s2 = s * static_cast<double>(tree.nodes[second].sum_hess) / c;
    }
    stack.emplace_back(second, s2);
    stack.emplace_back(first, s1);
  }
}

ShapForest shap_forest(const BoostedModel& model, std::size_t n_used, std::size_t groups) {
  const auto& trees = model.trees();
  VELMARIND_CHECK(n_used <= trees.size() && groups > 0, "the SHAP forest covers the model's trees");
  ShapForest forest;
  forest.by_group.resize(groups);
  std::vector<double> bias(groups, 0.0);
  const bool scalar_model = !model.has_vector_leaves();
  for (std::size_t i = 0; i < n_used; ++i) {
    const tree::RegTree& t = trees[i];
    const float weight = model.tree_weight(i);
    ShapTree base;
    base.categories = t.categories;
    base.nodes.resize(t.nodes.size());
    for (std::size_t id = 0; id < t.nodes.size(); ++id) {
      const tree::Node& n = t.nodes[id];
      ShapNode& s = base.nodes[id];
      s.split_feature = n.split_feature;
      s.split_cond = n.split_cond;
      s.cat_begin = n.cat_begin;
      s.cat_end = n.cat_end;
      s.default_left = n.default_left;
      s.is_categorical = n.is_categorical;
      if (n.left == -1) {
        s.leaf_value = n.leaf_value;
        continue;
      }
      s.first = n.is_categorical ? n.right : n.left;
      s.second = n.is_categorical ? n.left : n.right;
      VELMARIND_CHECK(s.first >= 0 && static_cast<std::size_t>(s.first) < t.nodes.size() && s.second >= 0 &&
                          static_cast<std::size_t>(s.second) < t.nodes.size(),
                      "a child id lies outside the tree");
      const float c = n.sum_hess;
      const float c1 = t.nodes[static_cast<std::size_t>(s.first)].sum_hess;
      const float c2 = t.nodes[static_cast<std::size_t>(s.second)].sum_hess;
      if (!(c >= 0.0f) || !(c1 >= 0.0f) || !(c2 >= 0.0f)) {
        throw model_format("QuadratureTreeSHAP is undefined for trees with negative node cover");
      }
      if (c == 0.0f) {
        s.first_fraction = 0.5f;
        s.second_fraction = 0.5f;
      } else {
        s.first_fraction = std::max(c1 / c, 1e-12f);
        s.second_fraction = std::max(c2 / c, 1e-12f);
      }
      base.features.push_back(n.split_feature);
    }
    std::sort(base.features.begin(), base.features.end());
    base.features.erase(std::unique(base.features.begin(), base.features.end()), base.features.end());

    auto add = [&](ShapTree tree, std::size_t group, double mean) {
      forest.by_group[group].push_back(forest.trees.size());
      forest.trees.push_back(std::move(tree));
      forest.weights.push_back(weight);
      bias[group] = std::fma(mean, static_cast<double>(weight), bias[group]);
    };
    if (t.size_leaf_vector < 2) {
      const std::size_t group = scalar_model ? model.output_of_tree(i) % groups : 0;
      add(std::move(base), group, root_mean_value(t, 0));
      continue;
    }
    const std::size_t len = t.size_leaf_vector;
    std::vector<double> means(groups, 0.0);
    root_mean_values(t, 0, means, groups, 1.0);
    for (std::size_t k = 0; k < groups; ++k) {
      ShapTree record = base;
      for (std::size_t id = 0; id < record.nodes.size(); ++id) {
        if (record.nodes[id].first != -1) continue;
        record.nodes[id].leaf_value = k < len ? t.leaf_vectors[id * len + k] : 0.0f;
      }
      add(std::move(record), k, means[k]);
    }
  }
  forest.bias.resize(groups);
  for (std::size_t g = 0; g < groups; ++g) forest.bias[g] = static_cast<float>(bias[g]);
  return forest;
}

}  // namespace velmarind::model::shap

namespace velmarind::model {

using namespace shap;

Attribution BoostedModel::predict_contribs(const data::DMatrix& matrix, const Iterations& iterations) const {
  const Prologue p = attribution_prologue(*this, matrix, iterations, "contribution prediction");
  const ShapForest forest = shap_forest(*this, p.n_used, p.groups);
  const QuadratureRule& q = rule();
  const std::size_t row_len = checked_product({p.groups, p.width});
  Attribution result;
  result.values.assign(checked_product({p.rows, row_len}), 0.0f);
  result.shape = p.groups == 1 ? std::vector<std::size_t>{p.rows, p.width}
                               : std::vector<std::size_t>{p.rows, p.groups, p.width};
  const std::size_t nf = p.n_features;
  const std::size_t chunks = p.rows / CHUNK_ROWS + (p.rows % CHUNK_ROWS != 0);
  const bool trees = !linear;
  parallel::map_index(
      chunks, [&] { return ContribScratch(matrix, trees, nf); },
      [&](std::size_t c, ContribScratch& s) -> std::uint8_t {
        const std::size_t r0 = c * CHUNK_ROWS;
        const std::size_t n = std::min(CHUNK_ROWS, p.rows - r0);
        float* out = result.values.data() + r0 * row_len;
        if (!trees) {
          for (std::size_t i = 0; i < n; ++i) {
            linear_contribs(*this, matrix, r0 + i, p.init, std::span<float>(out + i * row_len, row_len));
          }
          return 0;
        }
        s.block->load(r0, n);
        // Folds lane l's contributions of one tree into its output row.
        auto fold = [&](std::size_t l, std::size_t g, const ShapTree& tree, float w) {
          float* dst = out + l * row_len + g * p.width;
          float* src = s.contributions.data() + l * nf;
          for (std::uint32_t f : tree.features) {
            dst[f] = std::fmaf(src[f], w, dst[f]);
            src[f] = 0.0f;
          }
        };
        if (n == CHUNK_ROWS) {
          for (std::size_t l = 0; l < CHUNK_ROWS; ++l) {
            const std::span<const float> row = s.block->dense_row(l);
            for (std::size_t f = 0; f < nf; ++f) s.eight.values[f * CHUNK_ROWS + l] = row[f];
          }
        }
        for (std::size_t g = 0; g < p.groups; ++g) {
          for (std::size_t ti : forest.by_group[g]) {
            const ShapTree& tree = forest.trees[ti];
            const float w = forest.weights[ti];
            if (n == CHUNK_ROWS) {
              shap::walk<CHUNK_ROWS>(
                  tree, q, s.eight, [](std::uint32_t, const double*) {},
                  [&](std::uint32_t j, const float (&sv)[CHUNK_ROWS][POINTS], const double* r_new,
                      const double* r_old) {
                    for (std::size_t l = 0; l < CHUNK_ROWS; ++l) {
                      float& cj = s.contributions[l * nf + j];
                      cj = cj + edge_delta(q, std::span<const float, POINTS>(sv[l]), r_new[l], r_old[l]);
                    }
                  });
              for (std::size_t l = 0; l < CHUNK_ROWS; ++l) fold(l, g, tree, w);
            } else {
              for (std::size_t l = 0; l < n; ++l) {
                const std::span<const float> row = s.block->dense_row(l);
                std::copy(row.begin(), row.end(), s.one.values.begin());
                shap::walk<1>(
                    tree, q, s.one, [](std::uint32_t, const double*) {},
                    [&](std::uint32_t j, const float (&sv)[1][POINTS], const double* r_new, const double* r_old) {
                      float& cj = s.contributions[l * nf + j];
                      cj = cj + edge_delta(q, std::span<const float, POINTS>(sv[0]), r_new[0], r_old[0]);
                    });
                fold(l, g, tree, w);
              }
            }
          }
          for (std::size_t l = 0; l < n; ++l) {
            float& b = out[l * row_len + g * p.width + nf];
            b = (forest.bias[g] + b) + p.init[(r0 + l) * p.groups + g];
          }
        }
        return 0;
      });
  return result;
}

Attribution BoostedModel::predict_interactions(const data::DMatrix& matrix, const Iterations& iterations) const {
  const Prologue p = attribution_prologue(*this, matrix, iterations, "interaction prediction");
  const ShapForest forest = shap_forest(*this, p.n_used, p.groups);
  const QuadratureRule& q = rule();
  const std::size_t f_count = p.width;
  const std::size_t block_len = checked_product({f_count, f_count});
  const std::size_t row_len = checked_product({p.groups, block_len});
  Attribution result;
  result.values.assign(checked_product({p.rows, row_len}), 0.0f);
  result.shape = p.groups == 1 ? std::vector<std::size_t>{p.rows, f_count, f_count}
                               : std::vector<std::size_t>{p.rows, p.groups, f_count, f_count};
  const std::size_t nf = p.n_features;
  const bool trees = !linear;
  const std::size_t contrib_len = checked_product({p.groups, f_count});
  parallel::map_index(
      p.rows, [&] { return InteractionScratch(matrix, trees, nf, contrib_len); },
      [&](std::size_t r, InteractionScratch& s) -> std::uint8_t {
        float* out = result.values.data() + r * row_len;
        if (!trees) {
          std::fill(s.linear_row.begin(), s.linear_row.end(), 0.0f);
          linear_contribs(*this, matrix, r, p.init, s.linear_row);
          for (std::size_t g = 0; g < p.groups; ++g) {
            for (std::size_t k = 0; k < f_count; ++k) out[g * block_len + k * f_count + k] = s.linear_row[g * f_count + k];
          }
          return 0;
        }
        s.block->load(r, 1);
        const std::span<const float> row = s.block->dense_row(0);
        std::copy(row.begin(), row.end(), s.lanes.values.begin());
        for (std::size_t g = 0; g < p.groups; ++g) {
          float* m = out + g * block_len;
          std::fill(s.diag.begin(), s.diag.end(), 0.0f);
          for (std::size_t ti : forest.by_group[g]) {
            const ShapTree& tree = forest.trees[ti];
            const float w = forest.weights[ti];
            auto on_descend = [&](std::uint32_t j, const double* r_new) {
              const std::uint32_t previous = s.latest[j];
              if (previous != NONE) s.path[previous].shadowed = true;
              s.path.push_back({r_new[0], j, previous, false});
              s.latest[j] = static_cast<std::uint32_t>(s.path.size() - 1);
            };
            auto on_return = [&](std::uint32_t j, const float (&sv)[1][POINTS], const double* r_new,
                                 const double* r_old) {
              const std::span<const float, POINTS> sk(sv[0]);
              const float delta = edge_delta(q, sk, r_new[0], r_old[0]);
              s.diag[j] = std::fmaf(w, delta, s.diag[j]);
              VELMARIND_CHECK(!s.path.empty(), "a SHAP path pop with nothing pushed");
              if (s.path.size() > 1) {
                float d[POINTS];
                const double ro = effective(r_old[0]);
                for (std::size_t k = 0; k < POINTS; ++k) {
                  d[k] = rho(r_new[0], q.points[k]);
                  if (ro != 1.0) d[k] = d[k] - rho(ro, q.points[k]);
                }
                for (std::size_t idx = s.path.size() - 1; idx-- > 0;) {
                  const auto& e = s.path[idx];
                  if (e.shadowed) continue;
                  float u = 0.0f;
                  if (e.ratio != 1.0) {
                    const float v = static_cast<float>(e.ratio) - 1.0f;
                    for (std::size_t k = 0; k < POINTS; ++k) {
                      u = u + d[k] * (sk[k] * v) / std::fmaf(q.points[k], v, 1.0f);
                    }
                    if (!std::isfinite(u)) {
                      double acc = 0.0;
                      const double v64 = e.ratio - 1.0;
                      for (std::size_t k = 0; k < POINTS; ++k) {
                        acc += static_cast<double>(d[k]) * (static_cast<double>(sk[k]) * v64) /
                               std::fma(static_cast<double>(q.points[k]), v64, 1.0);
                      }
                      u = static_cast<float>(acc);
                    }
                  }
                  float& cell = m[static_cast<std::size_t>(j) * f_count + e.feature];
                  cell = std::fmaf(w, u, cell);
                }
              }
              const std::uint32_t previous = s.path.back().previous;
              s.path.pop_back();
              s.latest[j] = previous;
              if (previous != NONE) s.path[previous].shadowed = false;
            };
            shap::walk<1>(tree, q, s.lanes, on_descend, on_return);
          }
          s.diag[nf] = forest.bias[g] + s.diag[nf];
          s.diag[nf] = s.diag[nf] + p.init[r * p.groups + g];
          for (std::size_t i = 0; i < f_count; ++i) {
            for (std::size_t j = i + 1; j < f_count; ++j) {
              const float avg = (m[i * f_count + j] + m[j * f_count + i]) * 0.5f;
              m[i * f_count + j] = avg;
              m[j * f_count + i] = avg;
            }
          }
          for (std::size_t i = 0; i < f_count; ++i) {
            float v = s.diag[i];
            for (std::size_t j = 0; j < f_count; ++j) {
              if (j != i) v = v - m[i * f_count + j];
            }
            m[i * f_count + i] = v;
          }
        }
        return 0;
      });
  return result;
}

}  // namespace velmarind::model
