#include "model/shap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "error/error.h"
#include "model/row_block.h"
#include "parallel/cancel.h"
#include "parallel/parallel.h"

namespace velmarind::model::shap {

namespace {

// A feature that is not on the current path.
constexpr double UNSET = -999.0;
constexpr std::uint32_t NONE = 0xFFFFFFFFu;
// Rows per work unit of contributions (the lane count of the group walk).
constexpr std::size_t CHUNK_ROWS = 8;
// Walk work between two polls of the cancel token. Every step, down an
// edge or back up, counts as its depth: the interaction formulation reads
// the whole path on each return, so a chain from a model file costs the
// square of its depth (a 200,000-deep one took half a minute for one row),
// and a chain continued by second children climbs back up without a
// descent. About 0.1 ms of such a walk and a few ms of the 8-lane walk
// pass between polls; a tree of ordinary depth ends before its first poll,
// the pieces of work around it being polled by the parallel helpers.
constexpr std::size_t POLL_WORK = std::size_t{1} << 16;

bool is_set(double r) noexcept { return r != UNSET; }

// The ratio an unset entry stands for in the deltas.
double effective(double r) noexcept { return is_set(r) ? r : 1.0; }

// Child order. Every walk, mean and cover fraction here visits a node's
// children in one order, `first` then `second`: a numeric split's left
// child first, a categorical split's right child first.
constexpr bool left_is_first(bool is_categorical) noexcept { return !is_categorical; }

struct ChildOrder {
  std::int32_t first;
  std::int32_t second;
};

ChildOrder child_order(const tree::Node& n) noexcept {
  return left_is_first(n.is_categorical) ? ChildOrder{n.left, n.right} : ChildOrder{n.right, n.left};
}

// Whether a row with value `x` (NaN missing) takes the node's first child.
bool takes_first(const ShapTree& tree, const ShapNode& n, float x) {
  bool left;
  if (std::isnan(x)) {
    left = n.default_left;
  } else if (n.is_categorical) {
    VELMARIND_CHECK(n.cat_begin <= n.cat_end && n.cat_end <= tree.categories.size(),
                    "a categorical split's range lies outside the tree's categories");
    left = tree::in_category_set(
        std::span<const std::uint32_t>(tree.categories).subspan(n.cat_begin, n.cat_end - n.cat_begin), x);
  } else {
    left = x < n.split_cond;
  }
  return left == left_is_first(n.is_categorical);
}

// Quadrature sums. Every sum over the rule's points has the form
// acc +/- sum over k of numerator(k) / (1 + t_k c), taken in T (f32, or f64
// for the fallbacks) and added in point order. The terms are formed
// point-wise first (the quotients vectorise), then summed.
enum class Accumulate { add, subtract };

template <class T, class Numerator>
T quadrature_sum(const QuadratureRule& q, T c, Numerator&& numerator, T acc = T(0),
                 Accumulate how = Accumulate::add) {
  T term[POINTS];
  for (std::size_t k = 0; k < POINTS; ++k) term[k] = numerator(k) / std::fma(static_cast<T>(q.points[k]), c, T(1));
  for (std::size_t k = 0; k < POINTS; ++k) acc = how == Accumulate::add ? acc + term[k] : acc - term[k];
  return acc;
}

// acc +/- the sum over k of S[k] rho(r, t_k), with c = r - 1 taken in T.
template <class T>
T rho_sum(const QuadratureRule& q, std::span<const float, POINTS> s, double r, T acc = T(0),
          Accumulate how = Accumulate::add) {
  const T c = static_cast<T>(r) - T(1);
  return quadrature_sum<T>(
      q, c, [&](std::size_t k) { return static_cast<T>(s[k]) * c; }, acc, how);
}

// rho(r, t) in f32, recomputed in f64 when not finite.
float rho(double r, float t) noexcept {
  const float c = static_cast<float>(r) - 1.0f;
  const float v = c / std::fmaf(c, t, 1.0f);
  if (std::isfinite(v)) return v;
  return static_cast<float>((r - 1.0) / std::fma(r - 1.0, static_cast<double>(t), 1.0));
}

// The delta of an edge: the sum of S rho(r_new) minus that of S rho(r_old),
// each skipped while its ratio is 1; the old terms are subtracted one by one
// from the new sum.
float edge_delta(const QuadratureRule& q, std::span<const float, POINTS> s, double r_new, double r_old_raw) {
  const double r_old = effective(r_old_raw);
  float acc = 0.0f;
  if (r_new != 1.0) acc = rho_sum<float>(q, s, r_new);
  if (r_old != 1.0) acc = rho_sum<float>(q, s, r_old, acc, Accumulate::subtract);
  if (std::isfinite(acc)) return acc;
  return edge_delta_f64(q, s, r_new, r_old);
}

// The interaction of a returning edge, whose rho differences are `d`, with
// an earlier path feature of ratio `ratio`: the sum over k of
// d[k] S[k] rho(ratio, t_k); f64 when the f32 sum is not finite.
float pair_interaction(const QuadratureRule& q, const float (&d)[POINTS], std::span<const float, POINTS> s,
                       double ratio) {
  if (ratio == 1.0) return 0.0f;
  const float v = static_cast<float>(ratio) - 1.0f;
  const float u = quadrature_sum<float>(q, v, [&](std::size_t k) { return d[k] * (s[k] * v); });
  if (std::isfinite(u)) return u;
  const double v64 = ratio - 1.0;
  return static_cast<float>(quadrature_sum<double>(
      q, v64, [&](std::size_t k) { return static_cast<double>(d[k]) * (static_cast<double>(s[k]) * v64); }));
}

// rho(r_new, t_k) - rho(r_old, t_k) at every point, the second term only
// when r_old (unset meaning 1) is not 1.
void rho_difference(const QuadratureRule& q, double r_new, double r_old_raw, float (&d)[POINTS]) {
  const double r_old = effective(r_old_raw);
  for (std::size_t k = 0; k < POINTS; ++k) {
    d[k] = rho(r_new, q.points[k]);
    if (r_old != 1.0) d[k] = d[k] - rho(r_old, q.points[k]);
  }
}

// The path polynomial. A feature of ratio r holds the factor 1 + (r - 1) t
// of G(t); `r - 1` is taken in f32, so a cold edge's factor is 1 - t.
float path_factor(float t, double r) noexcept { return std::fmaf(t, static_cast<float>(r) - 1.0f, 1.0f); }

// A feature's ratio after an edge of cover fraction `pi`: 0 once cold;
// while hot, the ratio before divided by pi (1 / pi on its first edge), in
// f32 unless that quotient overflows.
double ratio_after_edge(bool hot, double r_old, float pi) noexcept {
  if (!hot) return 0.0;
  if (!is_set(r_old)) return static_cast<double>(1.0f / pi);
  const float quotient = static_cast<float>(r_old) / pi;
  return std::isfinite(quotient) ? static_cast<double>(quotient) : r_old / static_cast<double>(pi);
}

// G with the feature's factor for r_old replaced by the one for r_new. The
// old factor is divided out only when it is set and not 1 in f32; a point
// whose product or divisor is not finite is redone in f64.
void replace_factor(const QuadratureRule& q, const float (&g)[POINTS], double r_new, double r_old,
                    float (&out)[POINTS]) {
  float product[POINTS];
  for (std::size_t k = 0; k < POINTS; ++k) product[k] = g[k] * path_factor(q.points[k], r_new);
  if (!is_set(r_old) || static_cast<float>(r_old) - 1.0f == 0.0f) {
    for (std::size_t k = 0; k < POINTS; ++k) out[k] = product[k];
    return;
  }
  float divisor[POINTS];
  for (std::size_t k = 0; k < POINTS; ++k) divisor[k] = path_factor(q.points[k], r_old);
  for (std::size_t k = 0; k < POINTS; ++k) out[k] = product[k] / divisor[k];
  for (std::size_t k = 0; k < POINTS; ++k) {
    if (std::isfinite(product[k]) && std::isfinite(divisor[k])) continue;
    const double t = static_cast<double>(q.points[k]);
    out[k] = static_cast<float>(static_cast<double>(g[k]) * std::fma(r_new - 1.0, t, 1.0) /
                                std::fma(r_old - 1.0, t, 1.0));
  }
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

// The root's frame: G = 1 at every point, scale 1.
template <std::size_t L>
Frame<L> root_frame() {
  Frame<L> root;
  for (std::size_t l = 0; l < L; ++l) {
    root.scale[l] = 1.0f;
    for (std::size_t k = 0; k < POINTS; ++k) root.g[l][k] = 1.0f;
  }
  return root;
}

// The frame of the next child of `fr` (first, then second). Moves the split
// feature's ratios in `lanes` past the edge; the child frame keeps the old
// ones for the way back.
template <std::size_t L>
Frame<L> enter_child(const ShapTree& tree, const QuadratureRule& q, Lanes<L>& lanes, Frame<L>& fr) {
  const ShapNode& n = tree.nodes[fr.node];
  const bool second = fr.phase == 1;
  fr.phase++;
  const std::int32_t child = second ? n.second : n.first;
  const float pi = second ? n.second_fraction : n.first_fraction;
  const std::uint32_t j = n.split_feature;
  VELMARIND_CHECK(child >= 0 && static_cast<std::size_t>(child) < tree.nodes.size() &&
                      static_cast<std::size_t>(j) * L < lanes.ratios.size(),
                  "a SHAP walk leaves its tree or row");
  Frame<L> c;
  c.node = static_cast<std::uint32_t>(child);
  c.has_edge = true;
  c.feature = j;
  for (std::size_t l = 0; l < L; ++l) {
    const bool hot = takes_first(tree, n, lanes.values[j * L + l]) != second;
    double& ratio = lanes.ratios[j * L + l];
    c.r_old[l] = ratio;
    c.r_new[l] = ratio_after_edge(hot, ratio, pi);
    replace_factor(q, fr.g[l], c.r_new[l], c.r_old[l], c.g[l]);
    c.scale[l] = pi * fr.scale[l];
    ratio = c.r_new[l];
  }
  return c;
}

// What a finished node hands up: a leaf's value times G and scale, weighted
// at each point; an internal node's sum of its children's results.
template <std::size_t L>
void node_result(const ShapNode& n, const Frame<L>& fr, const QuadratureRule& q, float (&result)[L][POINTS]) {
  for (std::size_t l = 0; l < L; ++l) {
    if (n.first == -1) {
      const float v = n.leaf_value * fr.scale[l];
      for (std::size_t k = 0; k < POINTS; ++k) result[l][k] = (fr.g[l][k] * v) * q.weights[k];
    } else {
      for (std::size_t k = 0; k < POINTS; ++k) result[l][k] = fr.s[l][k];
    }
  }
}

// Adds a child's result into its parent's sum; the first child's starts it.
template <std::size_t L>
void add_to_parent(Frame<L>& parent, const float (&result)[L][POINTS]) {
  for (std::size_t l = 0; l < L; ++l) {
    for (std::size_t k = 0; k < POINTS; ++k) {
      parent.s[l][k] = parent.phase == 1 ? result[l][k] : parent.s[l][k] + result[l][k];
    }
  }
}

// Walks `tree` once for the L rows of `lanes`. The formulation's
// `on_descend(feature, r_new)` runs before an edge is descended, its
// `on_return(feature, S, r_new, r_old)` when the walk comes back up the
// edge, before the ratios are restored. A poll that finds the cancel token
// set leaves `lanes` and the formulation mid-walk; the token stays set, so
// no later piece of the call walks with them again.
template <std::size_t L, class Formulation>
void walk(const ShapTree& tree, const QuadratureRule& q, Lanes<L>& lanes, Formulation& formulation) {
  const std::vector<ShapNode>& nodes = tree.nodes;
  if (nodes.empty() || nodes[0].first == -1) return;
  auto& frames = lanes.frames;
  frames.clear();
  frames.push_back(root_frame<L>());
  float result[L][POINTS];
  // frames.size(), counted here: taking it from the vector at every step
  // (a division by the frame's size) cost 2% of an interaction walk.
  std::size_t depth = 1;
  std::size_t work = 0;
  while (true) {
    work += depth;
    if (work >= POLL_WORK) {
      work = 0;
      parallel::check_cancel();
    }
    Frame<L>& fr = frames.back();
    const ShapNode& n = nodes[fr.node];
    if (n.first != -1 && fr.phase < 2) {
      const Frame<L> child = enter_child(tree, q, lanes, fr);
      formulation.on_descend(child.feature, child.r_new);
      frames.push_back(child);  // invalidates `fr`
      ++depth;
      continue;
    }
    node_result(n, fr, q, result);
    if (fr.has_edge) {
      formulation.on_return(fr.feature, result, fr.r_new, fr.r_old);
      for (std::size_t l = 0; l < L; ++l) lanes.ratios[fr.feature * L + l] = fr.r_old[l];
    }
    frames.pop_back();
    if (--depth == 0) return;
    add_to_parent(frames.back(), result);
  }
}

// The additive formulation: each edge's delta adds to its feature's
// contribution, lane l's contributions starting at l * stride.
template <std::size_t L>
struct Additive {
  const QuadratureRule& q;
  float* contributions;
  std::size_t stride;

  void on_descend(std::uint32_t, const double*) {}
  void on_return(std::uint32_t j, const float (&s)[L][POINTS], const double* r_new, const double* r_old) {
    for (std::size_t l = 0; l < L; ++l) {
      float& cj = contributions[l * stride + j];
      cj = cj + edge_delta(q, std::span<const float, POINTS>(s[l]), r_new[l], r_old[l]);
    }
  }
};

// The features on the current path, deepest last. Only each feature's
// latest entry takes part in interactions; the earlier ones are shadowed
// until it is popped.
class PathStack {
 public:
  struct Entry {
    double ratio;
    std::uint32_t feature;
    std::uint32_t previous;  // the feature's earlier entry, NONE for none
    bool shadowed;
  };

  explicit PathStack(std::size_t n_features) : latest_(n_features, NONE) {}

  std::size_t size() const noexcept { return entries_.size(); }

  void push(std::uint32_t feature, double ratio) {
    const std::uint32_t previous = latest_[feature];
    if (previous != NONE) entries_[previous].shadowed = true;
    entries_.push_back({ratio, feature, previous, false});
    latest_[feature] = static_cast<std::uint32_t>(entries_.size() - 1);
  }

  void pop(std::uint32_t feature) {
    VELMARIND_CHECK(!entries_.empty(), "a SHAP path pop with nothing pushed");
    const std::uint32_t previous = entries_.back().previous;
    entries_.pop_back();
    latest_[feature] = previous;
    if (previous != NONE) entries_[previous].shadowed = false;
  }

  // Calls fn on every entry below the top that is not shadowed, from the
  // second-topmost down.
  template <class Fn>
  void for_each_earlier(Fn&& fn) const {
    for (std::size_t idx = entries_.size() - 1; idx-- > 0;) {
      if (!entries_[idx].shadowed) fn(entries_[idx]);
    }
  }

 private:
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> latest_;
};

// The interaction formulation of one row and output: each edge's delta,
// times the tree's weight, into the diagonal accumulator; its interaction
// with every earlier path feature into the returning feature's row of the
// matrix.
struct Interaction {
  const QuadratureRule& q;
  PathStack& path;
  std::span<float> diag;
  float* matrix;  // F x F
  std::size_t f_count;
  float w;

  void on_descend(std::uint32_t j, const double* r_new) { path.push(j, r_new[0]); }
  void on_return(std::uint32_t j, const float (&sv)[1][POINTS], const double* r_new, const double* r_old) {
    const std::span<const float, POINTS> s(sv[0]);
    diag[j] = std::fmaf(w, edge_delta(q, s, r_new[0], r_old[0]), diag[j]);
    if (path.size() > 1) {
      float d[POINTS];
      rho_difference(q, r_new[0], r_old[0], d);
      path.for_each_earlier([&](const PathStack::Entry& e) {
        float& cell = matrix[static_cast<std::size_t>(j) * f_count + e.feature];
        cell = std::fmaf(w, pair_interaction(q, d, s, e.ratio), cell);
      });
    }
    path.pop(j);
  }
};

// Completes one output's F x F matrix: the pair values are averaged across
// the diagonal, then each diagonal cell is chosen so that its row adds up to
// the feature's total in `diag` (subtracted in ascending column order).
void finish_interactions(float* m, std::span<const float> diag, std::size_t f_count) {
  for (std::size_t i = 0; i < f_count; ++i) {
    for (std::size_t j = i + 1; j < f_count; ++j) {
      const float avg = (m[i * f_count + j] + m[j * f_count + i]) * 0.5f;
      m[i * f_count + j] = avg;
      m[j * f_count + i] = avg;
    }
  }
  for (std::size_t i = 0; i < f_count; ++i) {
    float v = diag[i];
    for (std::size_t j = 0; j < f_count; ++j) {
      if (j != i) v = v - m[i * f_count + j];
    }
    m[i * f_count + i] = v;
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
    throw invalid_parameter(
        "iterations",
        std::string(operation) + " supports only ranges starting at iteration 0; slice the model instead");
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

  // The loaded block's first CHUNK_ROWS rows as the lanes of `eight`.
  void load_lanes() {
    const std::size_t nf = eight.values.size() / CHUNK_ROWS;
    for (std::size_t l = 0; l < CHUNK_ROWS; ++l) {
      const std::span<const float> row = block->dense_row(l);
      for (std::size_t f = 0; f < nf; ++f) eight.values[f * CHUNK_ROWS + l] = row[f];
    }
  }

  // Row `l` of the loaded block as the single lane of `one`.
  void load_row(std::size_t l) {
    const std::span<const float> row = block->dense_row(l);
    std::copy(row.begin(), row.end(), one.values.begin());
  }
};

// Adds one tree's contributions of a lane, times the tree's weight, into
// the lane's output row and clears them for the next tree; only the tree's
// own features are touched.
void fold_tree(const ShapTree& tree, float w, float* contributions, float* out) {
  for (std::uint32_t f : tree.features) {
    out[f] = std::fmaf(contributions[f], w, out[f]);
    contributions[f] = 0.0f;
  }
}

// Per-task scratch of interactions.
struct InteractionScratch {
  std::optional<RowBlock> block;
  Lanes<1> lanes;
  std::vector<float> diag;
  PathStack path;
  std::vector<float> linear_row;

  InteractionScratch(const data::DMatrix& matrix, bool trees, std::size_t n_features, std::size_t cells)
      : lanes(n_features), diag(n_features + 1), path(n_features) {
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
    const ChildOrder children = child_order(n);
    stack.push_back(static_cast<std::size_t>(children.second));
    stack.push_back(static_cast<std::size_t>(children.first));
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
    const ChildOrder children = child_order(n);
    const auto first = static_cast<std::size_t>(children.first);
    const auto second = static_cast<std::size_t>(children.second);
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
      for (std::size_t k = 0; k < count; ++k)
        out[k] = std::fma(s, static_cast<double>(tree.leaf_vectors[id * len + k]), out[k]);
      continue;
    }
    const ChildOrder children = child_order(nd);
    const auto first = static_cast<std::size_t>(children.first);
    const auto second = static_cast<std::size_t>(children.second);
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
      const ChildOrder children = child_order(n);
      s.first = children.first;
      s.second = children.second;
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
        // A full chunk walks each tree once for its 8 rows as lanes; a
        // shorter last chunk walks its rows one by one.
        const bool lanes = n == CHUNK_ROWS;
        if (lanes) s.load_lanes();
        for (std::size_t g = 0; g < p.groups; ++g) {
          float* out_g = out + g * p.width;
          for (std::size_t ti : forest.by_group[g]) {
            const ShapTree& tree = forest.trees[ti];
            const float w = forest.weights[ti];
            if (lanes) {
              Additive<CHUNK_ROWS> additive{q, s.contributions.data(), nf};
              shap::walk(tree, q, s.eight, additive);
            }
            for (std::size_t l = 0; l < n; ++l) {
              float* contributions = s.contributions.data() + l * nf;
              if (!lanes) {
                s.load_row(l);
                Additive<1> additive{q, contributions, nf};
                shap::walk(tree, q, s.one, additive);
              }
              fold_tree(tree, w, contributions, out_g + l * row_len);
            }
          }
          for (std::size_t l = 0; l < n; ++l) {
            float& b = out_g[l * row_len + nf];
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
          // Linear contributions on the diagonal; no pair interacts.
          std::fill(s.linear_row.begin(), s.linear_row.end(), 0.0f);
          linear_contribs(*this, matrix, r, p.init, s.linear_row);
          for (std::size_t g = 0; g < p.groups; ++g) {
            for (std::size_t k = 0; k < f_count; ++k)
              out[g * block_len + k * f_count + k] = s.linear_row[g * f_count + k];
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
            Interaction interaction{q, s.path, s.diag, m, f_count, forest.weights[ti]};
            shap::walk(forest.trees[ti], q, s.lanes, interaction);
          }
          s.diag[nf] = forest.bias[g] + s.diag[nf];
          s.diag[nf] = s.diag[nf] + p.init[r * p.groups + g];
          finish_interactions(m, s.diag, f_count);
        }
        return 0;
      });
  return result;
}

}  // namespace velmarind::model
