/*
 * Reads a LightGBM 4.x text model in two stages. `read_document` splits the text into lines and
 * fills a Document whose strings are views into the caller's text: the header map, one TreeFields
 * map per `Tree=` block, and the parameters section. It also checks each block's byte span against
 * `tree_sizes`. `convert` then checks the header against itself and the tree count, maps the
 * objective through `map_objective`, and turns each block into a RegTree with `convert_tree`.
 * Every `Failure` thrown along the way gets one prefix in `import_lightgbm_text`, so the text must
 * stay alive until `convert` returns.
 */
#include "model/lightgbm/import.h"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "config/objective.h"
#include "error/error.h"
#include "error/invariant.h"
#include "model/lightgbm/fields.h"
#include "model/lightgbm/tree.h"
#include "text/number.h"

namespace velmarind::model::lightgbm {

namespace {

// The only keys accepted between the `tree` line and the first tree block; `read_document` rejects
// any other header key, naming the line.
constexpr std::array<std::string_view, 11> HEADER_KEYS = {
    "version",   "num_class",      "num_tree_per_iteration", "label_index",   "max_feature_idx",
    "objective", "average_output", "feature_names",          "feature_infos", "monotone_constraints",
    "tree_sizes"};

// The only keys accepted inside a tree block; an unknown key fails with the block number.
constexpr std::array<std::string_view, 22> TREE_KEYS = {
    "num_leaves",      "num_cat",        "split_feature",  "split_gain",    "threshold",  "decision_type",
    "left_child",      "right_child",    "leaf_value",     "leaf_weight",   "leaf_count", "internal_value",
    "internal_weight", "internal_count", "cat_boundaries", "cat_threshold", "is_linear",  "shrinkage",
    "leaf_const",      "num_features",   "leaf_features",  "leaf_coeff"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Clipping before quoting bounds every message, however long the offending line or value is.
std::string quote(std::string_view s) {
  const std::string_view shown = clip(s);
  std::string out;
  out.reserve(shown.size() + 2);
  out.append(1, '`').append(shown).append(1, '`');
  return out;
}

// One line of the text: its start offset and its content without the line
// feed and one trailing carriage return.
struct Line {
  std::size_t start = 0;
  std::string_view text;
};

// Always returns at least one Line, even for empty text, and a text ending in a line feed yields a
// final empty line. For example, "a\r\nb" gives {0, "a"} and {3, "b"}: the carriage return is
// dropped from the content, but the start offsets stay true byte offsets for `check_tree_sizes`.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(Line{at, line});
    if (end == std::string_view::npos) return lines;
    at = end + 1;
  }
}

// A line without `=` becomes a key equal to the whole line with an empty value, so it passes only
// if the whole line is itself a known header key.
std::pair<std::string_view, std::string_view> split_at_equals(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {line, std::string_view()};
  return {line.substr(0, eq), line.substr(eq + 1)};
}

// Header values are views into the model text, keyed by the part before the first `=`.
class Header {
 public:
  std::map<std::string_view, std::string_view> values;

  std::optional<std::string_view> optional(std::string_view key) const {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::string_view required(std::string_view key) const {
    const std::optional<std::string_view> v = optional(key);
    if (!v) fail("missing header key `" + std::string(key) + "`");
    return *v;
  }
  // Accepts one optional leading `+` after trimming, so "+12" gives 12, while "+-3", "++3" and
  // "-3" fail with the raw value quoted.
  std::uint64_t number(std::string_view key) const {
    const std::string_view raw = required(key);
    std::string_view digits = trim_ascii(raw);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const std::optional<std::uint64_t> v = digits.empty() || digits.front() == '+' || digits.front() == '-'
                                               ? std::nullopt
                                               : parse_number<std::uint64_t>(digits);
    if (!v) fail("invalid `" + std::string(key) + "` value " + quote(raw));
    return *v;
  }
};

// An unsigned decimal piece with an optional `+`.
std::optional<std::uint64_t> plus_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  return parse_number<std::uint64_t>(s);
}

// Pieces between spaces, empty ones skipped.
template <class F>
void for_each_spaced(std::string_view s, F&& piece) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) piece(s.substr(start, i - start));
  }
}

// A block's span runs from the start of its `Tree=` line to the start of the next block, or to the
// `end of trees` line for the last one, so blank lines and line ends count. For example, starts
// {100, 250} with the end at 400 give spans 150 and 150. The check is skipped when `tree_sizes` is
// absent.
void check_tree_sizes(const Header& header, std::string_view text, const std::vector<std::size_t>& starts,
                      std::size_t end_of_trees) {
  const std::optional<std::string_view> sizes = header.optional("tree_sizes");
  if (!sizes) return;
  std::vector<std::string_view> pieces;
  for_each_spaced(*sizes, [&](std::string_view p) { pieces.push_back(p); });
  // Carriage returns add one byte per line to each span, so a CRLF file fails here; the hint
  // points at that cause.
  const std::string crlf_hint =
      text.find("\r\n") != std::string_view::npos ? " (the file has CRLF line ends; LightGBM writes LF)" : "";
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // A missing piece and a piece that is not a number both report that the list does not cover
    // every tree.
    const std::optional<std::uint64_t> recorded = i < pieces.size() ? plus_decimal(pieces[i]) : std::nullopt;
    if (!recorded) fail("`tree_sizes` does not list the " + std::to_string(starts.size()) + " trees");
    const std::size_t span = (i + 1 < starts.size() ? starts[i + 1] : end_of_trees) - starts[i];
    if (*recorded != span) {
      fail("tree " + std::to_string(i) + " spans " + std::to_string(span) + " bytes but `tree_sizes` records " +
           std::to_string(*recorded) + crlf_hint);
    }
  }
  // Runs only after every present tree has matched, so a length mismatch with correct leading
  // sizes is reported as extra entries.
  if (pieces.size() > starts.size()) {
    fail("`tree_sizes` lists more than the " + std::to_string(starts.size()) + " trees");
  }
}

// The parsed text before conversion.
struct Document {
  Header header;
  std::vector<TreeFields> trees;
  Parameters parameters;
};

// Works in three phases over the same line index: header, tree blocks, parameters. Leading blank
// lines before `tree` are skipped.
Document read_document(std::string_view text) {
  const std::vector<Line> lines = split_lines(text);
  std::size_t i = 0;
  while (i < lines.size() && lines[i].text.empty()) ++i;
  if (i == lines.size() || lines[i].text != "tree")
    fail("not a LightGBM text model (the first line is not `tree`)");
  ++i;

  Document doc;
  // Stops at the first `Tree=` line or `end of trees` without consuming it, so the tree loop
  // starts on that line.
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i].text;
    if (line.empty()) continue;
    if (line.starts_with("Tree=") || line == "end of trees") break;
    const auto [key, value] = split_at_equals(line);
    if (!is_one_of(HEADER_KEYS, key)) fail("unknown header line " + quote(line));
    if (!doc.header.values.emplace(key, value).second) fail("duplicate header key " + quote(key));
  }

  const std::optional<std::string_view> version = doc.header.optional("version");
  // An absent version compares unequal too, so both a missing version and a wrong version fail
  // here.
  if (version != std::string_view("v4")) {
    fail("model version " + (version ? text::quoted(*version) : std::string("\"(missing)\"")) +
         " is not LightGBM 4.x's `v4`");
  }

  std::vector<std::size_t> starts;
  std::optional<std::size_t> end_of_trees;
  while (i < lines.size()) {
    const std::string_view line = lines[i].text;
    if (line.empty()) {
      ++i;
      continue;
    }
    if (line == "end of trees") {
      end_of_trees = lines[i].start;
      ++i;
      break;
    }
    // Blocks must be numbered consecutively from 0; the expected header is built from the count
    // read so far.
    const std::size_t block = doc.trees.size();
    const std::string expected = "Tree=" + std::to_string(block);
    if (line != expected) fail("expected `" + expected + "`, found " + quote(line));
    starts.push_back(lines[i].start);
    TreeFields fields;
    // A block ends at its first empty line. The split is at the first `=`, so a value may itself
    // contain `=`.
    for (++i; i < lines.size() && !lines[i].text.empty(); ++i) {
      const std::string_view field = lines[i].text;
      const std::size_t eq = field.find('=');
      if (eq == std::string_view::npos) fail("tree " + std::to_string(block) + ": malformed line " + quote(field));
      const std::string_view key = field.substr(0, eq);
      if (!is_one_of(TREE_KEYS, key)) fail("tree " + std::to_string(block) + ": unknown key " + quote(key));
      if (!fields.emplace(key, field.substr(eq + 1)).second) {
        fail("tree " + std::to_string(block) + ": duplicate key " + quote(key));
      }
    }
    doc.trees.push_back(std::move(fields));
  }
  // Without this line the last block's span cannot be measured, so truncation fails before the
  // size check.
  if (!end_of_trees) fail("truncated: no `end of trees` line");
  check_tree_sizes(doc.header, text, starts, *end_of_trees);

  // Lines outside the `parameters:` section and lines not shaped like "[name: value]" are ignored.
  // For example, "[alpha: 0.5]" stores alpha → "0.5". A repeated name keeps its last value, and
  // reading stops at `end of parameters`.
  bool in_section = false;
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i].text;
    if (line == "end of parameters") break;
    if (line == "parameters:") {
      in_section = true;
      continue;
    }
    if (!in_section || line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
    const std::string_view inside = line.substr(1, line.size() - 2);
    const std::size_t colon = inside.find(": ");
    if (colon == std::string_view::npos) continue;
    doc.parameters.insert_or_assign(inside.substr(0, colon), inside.substr(colon + 2));
  }
  return doc;
}

// Counts pieces with the same space-only splitting used for `tree_sizes`.
std::size_t count_spaced(std::string_view s) {
  std::size_t n = 0;
  for_each_spaced(s, [&](std::string_view) { ++n; });
  return n;
}

std::string tree_count_text(std::size_t blocks, std::size_t per_iteration, const char* what) {
  return std::to_string(blocks) + what + std::to_string(per_iteration);
}

// Header checks run before any tree is converted; `n_features` bounds every split feature and
// linear-leaf feature index.
BoostedModel convert(const Document& doc) {
  const std::uint64_t max_feature_idx = doc.header.number("max_feature_idx");
  // Guards the `+ 1` below against wrapping to 0.
  if (max_feature_idx == std::numeric_limits<std::uint64_t>::max()) fail("`max_feature_idx` overflows");
  const std::uint64_t n_features = max_feature_idx + 1;
  // `feature_names` and `feature_infos` are required, while `monotone_constraints` is checked only
  // when present. Each must list `n_features` pieces; for example, `max_feature_idx=2` needs 3.
  for (std::string_view key : {"feature_names", "feature_infos", "monotone_constraints"}) {
    const std::optional<std::string_view> v =
        key == std::string_view("monotone_constraints") ? doc.header.optional(key) : doc.header.required(key);
    if (!v) continue;
    const std::size_t n = count_spaced(*v);
    if (n != n_features) {
      fail("`" + std::string(key) + "` lists " + std::to_string(n) + " features, `max_feature_idx` implies " +
           std::to_string(n_features));
    }
  }
  // `label_index` is only checked for form; its value is not used.
  const std::string_view label_index = doc.header.required("label_index");
  {
    // A signed decimal integer: from_chars takes a `-` but no `+`.
    std::string_view digits = trim_ascii(label_index);
    const bool plus = digits.starts_with('+');
    if (plus) digits.remove_prefix(1);
    // The `+` is removed first, so "+-1" must be refused explicitly, since parse_number<int64>
    // would accept the remaining "-1".
    if ((plus && digits.starts_with('-')) || !parse_number<std::int64_t>(digits)) {
      fail("invalid `label_index` value " + quote(label_index));
    }
  }
  const std::uint64_t num_class = doc.header.number("num_class");
  // Without `num_tree_per_iteration`, the header `num_class` gives the number of trees per
  // iteration.
  const std::uint64_t per_iteration =
      doc.header.optional("num_tree_per_iteration") ? doc.header.number("num_tree_per_iteration") : num_class;
  const std::size_t blocks = doc.trees.size();
  // This check comes before `map_objective`, so a zero never reaches the modulo below.
  if (per_iteration == 0 || per_iteration > blocks) {
    fail(tree_count_text(blocks, static_cast<std::size_t>(per_iteration),
                         " trees do not hold one whole iteration of ") +
         " trees");
  }
  // The key's mere presence refuses the model, whatever its value.
  if (doc.header.optional("average_output")) {
    fail(
        "`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their trees "
        "in "
        "predictions but sums them in raw scores and SHAP values, which no single margin can express");
  }
  const std::optional<std::string_view> objective_value = doc.header.optional("objective");
  const MappedObjective mapped =
      map_objective(objective_value, static_cast<std::size_t>(num_class), doc.parameters);
  // For example, "multiclass num_class:3" maps to 3 outputs and needs 3 trees per iteration, while
  // "binary" needs 1.
  if (mapped.n_outputs != per_iteration) {
    fail("`num_tree_per_iteration` " + std::to_string(per_iteration) + " does not match the " +
         std::to_string(mapped.n_outputs) + " outputs of objective `" + std::string(objective_value.value_or("")) +
         "`");
  }
  // For example, 10 blocks with 3 trees per iteration fail here.
  if (blocks % per_iteration != 0) {
    fail(tree_count_text(blocks, static_cast<std::size_t>(per_iteration),
                         " trees do not fill whole iterations of "));
  }

  std::vector<tree::RegTree> trees;
  trees.reserve(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    try {
      // Catching by reference and rethrowing with `throw;` propagates the same object with its
      // message prefixed, so a node failure reads "tree 2: node 5: …".
      trees.push_back(convert_tree(doc.trees[b], static_cast<std::size_t>(n_features)));
    } catch (Failure& f) {
      f.message = "tree " + std::to_string(b) + ": " + f.message;
      throw;
    }
  }

  BoostedModel model;
  model.trees_mut() = std::move(trees);
  // One zero base score per output.
  model.base_score.assign(mapped.n_outputs, 0.0f);
  model.set_objective(ModelObjective::trained_with(mapped.objective), mapped.max_delta_step);
  model.num_class = mapped.num_class;
  model.n_outputs = mapped.n_outputs;
  model.n_targets = mapped.n_targets;
  model.n_features = static_cast<std::size_t>(n_features);
  model.num_parallel_tree = 1;
  return model;
}

}  // namespace

// Trims the raw value and accepts only a finite number; NaN or infinity fails as invalid.
double parameter(const Parameters& parameters, std::string_view name, double fallback) {
  const auto it = parameters.find(name);
  if (it == parameters.end()) return fallback;
  const std::optional<double> v = parse_number<double>(trim_ascii(it->second));
  if (!v || !std::isfinite(*v)) {
    fail("invalid parameter `" + std::string(name) + "` value " + quote(it->second));
  }
  return *v;
}

// The objective line holds a name followed by space-separated `key:value` options; for example,
// "multiclass num_class:3" gives the name multiclass and the class option "3". Only `sigmoid` and
// `num_class` are accepted as options, plus the bare `sqrt` piece, which is refused.
MappedObjective map_objective(std::optional<std::string_view> objective_value, std::size_t num_class,
                              const Parameters& parameters) {
  if (!objective_value) {
    fail(
        "the model has no objective (trained with a custom objective); velmarind cannot tell its prediction "
        "transform");
  }
  const std::string shown = "objective " + quote(*objective_value);
  std::string_view name;
  std::optional<std::string_view> sigmoid;
  std::optional<std::string_view> class_option;
  std::vector<std::string_view> pieces;
  {
    // The name is the first piece between spaces (possibly empty).
    const std::size_t space = objective_value->find(' ');
    // With no space, `find` returns npos and the whole value becomes the name.
    name = objective_value->substr(0, space);
    if (space != std::string_view::npos) {
      for_each_spaced(objective_value->substr(space + 1), [&](std::string_view p) { pieces.push_back(p); });
    }
  }
  for (std::string_view piece : pieces) {
    if (piece == "sqrt") {
      fail(shown + " uses `reg_sqrt`, whose transform `sign(x) * x^2` no velmarind objective applies");
    }
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) fail(shown + " has an unknown option " + quote(piece));
    const std::string_view key = piece.substr(0, colon);
    if (key == "sigmoid") {
      sigmoid = piece.substr(colon + 1);
    } else if (key == "num_class") {
      class_option = piece.substr(colon + 1);
    } else {
      fail(shown + " has an unknown option " + quote(piece));
    }
  }

  // Multiclass names need a `num_class` option equal to the header's, and at least 2. Every other
  // name needs no such option and a header `num_class` of 1.
  const bool multiclass = name == "multiclass" || name == "multiclassova";
  if (multiclass) {
    const std::optional<std::uint64_t> k = class_option ? plus_decimal(*class_option) : std::nullopt;
    if (!k || *k != num_class || num_class < 2) {
      fail(shown + " does not match `num_class` " + std::to_string(num_class));
    }
  } else if (class_option || num_class != 1) {
    fail(shown + " with `num_class` " + std::to_string(num_class));
  }
  // Logistic objectives must carry `sigmoid:1`: "binary sigmoid:1" passes, "binary sigmoid:2" and
  // a bare "binary" fail, and a non-logistic name with `sigmoid` fails as an unknown option.
  const bool logistic = name == "binary" || name == "multiclassova";
  if (sigmoid) {
    if (!logistic) fail(shown + " has an unknown option `sigmoid`");
    const std::optional<double> s = parse_number<double>(*sigmoid);
    if (!s || *s != 1.0) {
      fail(shown + ": `sigmoid` " + std::string(*sigmoid) +
           " scales the logistic transform, which velmarind's logistic objectives fix at 1");
    }
  } else if (logistic) {
    fail(shown + " has no `sigmoid`");
  }

  objective::ObjectiveParts parts;
  MappedObjective out;
  std::string_view target;
  // Only huber, quantile, poisson and tweedie read parameters, each with its fallback when the
  // parameter is absent.
  if (name == "regression" || name == "fair") {
    target = "reg:squarederror";
  } else if (name == "regression_l1" || name == "mape") {
    target = "reg:absoluteerror";
  } else if (name == "huber") {
    target = "reg:pseudohubererror";
    parts.huber_slope = parameter(parameters, "alpha", 0.9);
  } else if (name == "quantile") {
    target = "reg:quantileerror";
    parts.quantile_alpha = {parameter(parameters, "alpha", 0.9)};
  } else if (name == "cross_entropy") {
    target = "reg:logistic";
  } else if (name == "binary") {
    target = "binary:logistic";
  } else if (name == "multiclassova") {
    target = "binary:logistic";
    // For one-vs-all, each class is a separate target with its own output, while `num_class` stays
    // 0.
    out.n_outputs = out.n_targets = num_class;
  } else if (name == "multiclass") {
    target = "multi:softprob";
    parts.num_class = num_class;
    // Softmax sets `num_class` and the output count, but keeps a single target.
    out.num_class = out.n_outputs = num_class;
  } else if (name == "poisson") {
    target = "count:poisson";
    out.max_delta_step = parameter(parameters, "poisson_max_delta_step", 0.7);
  } else if (name == "gamma") {
    target = "reg:gamma";
  } else if (name == "tweedie") {
    target = "reg:tweedie";
    parts.tweedie_variance_power = parameter(parameters, "tweedie_variance_power", 1.5);
  } else if (name == "lambdarank" || name == "rank_xendcg") {
    target = "rank:ndcg";
  } else if (name == "cross_entropy_lambda") {
    fail("objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no velmarind objective applies");
  } else {
    fail("unsupported objective " + quote(name));
  }
  std::optional<objective::Objective> built;
  // Errors from building the objective are turned into Failures so they get the same prefix; an
  // empty result is treated as an internal invariant breach, not a model error.
  try {
    built = objective::Objective::from_parts(target, parts);
  } catch (const VelmarindError& e) {
    fail(shown + ": " + e.display());
  }
  VELMARIND_CHECK(built.has_value(), "a mapped LightGBM objective is not a built-in name");
  out.objective = std::move(*built);
  return out;
}

// Only Failures get the "LightGBM model: " prefix; `validate_structure` runs outside the try, so
// its errors pass through unchanged.
BoostedModel import_lightgbm_text(std::string_view text) {
  BoostedModel model;
  try {
    model = convert(read_document(text));
  } catch (const Failure& f) {
    throw model_format("LightGBM model: " + f.message);
  }
  model.validate_structure();
  return model;
}

}  // namespace velmarind::model::lightgbm
