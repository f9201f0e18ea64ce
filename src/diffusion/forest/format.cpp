// The stored forms of a forest model.
//
// Binary: a `VLFF` container (version 1, "forest model"):
//
//   forest.writer (optional), forest.method     text
//   forest.beta_min, forest.beta_max            f64 (diffusion)
//   forest.n_t, forest.per_output               u64
//   columns.kind                                u8 per column
//   columns.min, columns.max                    f64 per column
//   columns.category_counts                     u64 per column
//   columns.categories                          f64, column after column
//   scales.min, scales.range                    f64 per encoded slot
//   classes.values, classes.probs               f64 per class
//   models.lengths, models.data                 native frames
//
// JSON: one object with the keys method, n_t, columns, scales, classes,
// class_probs, per_output and models, or the array of the eight values.
// Both readers end with `ForestModel::validate`.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diffusion/forest/forest.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "model/container.h"
#include "model/native.h"
#include "model/native_json.h"

namespace velmarind::diffusion::forest {

namespace {

using model::Bytes;
using model::ByteView;
using model::Sections;
namespace sections = model::sections;

// Container tag, format version and description, passed both to `seal` when writing and to
// `read_container` when reading.
constexpr model::ContainerFormat CONTAINER{model::magic_of('V', 'L', 'F', 'F'), 1, "forest model"};

// The seventeen section names handed to `read_container`, one for each entry that `write_binary`
// emits.
constexpr std::array<std::string_view, 17> SECTION_NAMES = {
    "forest.writer",      "forest.method", "forest.beta_min", "forest.beta_max", "forest.n_t",
    "forest.per_output",  "columns.kind",  "columns.min",     "columns.max",     "columns.category_counts",
    "columns.categories", "scales.min",    "scales.range",    "classes.values",  "classes.probs",
    "models.lengths",     "models.data",
};

// Sections are emitted in the order of the table in the header comment; `forest.writer` is the
// only `entry_*` call made with the flag false.
Bytes write_binary(const ForestModel& m) {
  sections::Writer w;
  w.entry_text("forest.writer", false, "velmarind 0.3.0");
  // The rates exist only for a diffusion method, so a flow model has no `forest.beta_min` or
  // `forest.beta_max` section and the reader asks for them only after seeing "diffusion".
  if (const auto* d = std::get_if<DiffusionMethod>(&m.method)) {
    w.entry_text("forest.method", true, "diffusion");
    w.entry_f64("forest.beta_min", true, d->beta_min);
    w.entry_f64("forest.beta_max", true, d->beta_max);
  } else {
    w.entry_text("forest.method", true, "flow");
  }
  w.entry_u64("forest.n_t", true, m.n_t);
  // The boolean is stored as a u64 of 0 or 1; `read_flag` turns it back on reading.
  w.entry_u64("forest.per_output", true, m.per_output ? 1 : 0);
  Bytes kinds;
  std::vector<double> mins, maxs, categories;
  std::vector<std::uint64_t> counts;
  // Columns become parallel per-column arrays, and the variable-length category lists are
  // concatenated into one flat array whose split is recorded by the counts; e.g. counts {0, 3, 2}
  // give column 1 categories[0..3) and column 2 categories[3..5).
  for (const Column& c : m.columns) {
    kinds.push_back(static_cast<std::uint8_t>(c.kind));
    mins.push_back(c.min);
    maxs.push_back(c.max);
    counts.push_back(c.categories.size());
    categories.insert(categories.end(), c.categories.begin(), c.categories.end());
  }
  w.entry("columns.kind", true, std::move(kinds));
  w.array("columns.min", mins);
  w.array("columns.max", maxs);
  w.array("columns.category_counts", counts);
  w.array("columns.categories", categories);
  // Scales are per encoded slot, so this array has the model width, not the column count.
  std::vector<double> scale_min, scale_range;
  for (const Scale& s : m.scales) {
    scale_min.push_back(s.min);
    scale_range.push_back(s.range);
  }
  w.array("scales.min", scale_min);
  w.array("scales.range", scale_range);
  w.array("classes.values", m.classes);
  w.array("classes.probs", m.class_probs);
  // Each boosted model becomes one frame: `lengths` holds the frame sizes and `blob` their
  // concatenation, in the class-major, level, slot order of `models`.
  model::container::StoredModels stored = model::container::write_models(m.models);
  w.array("models.lengths", stored.lengths);
  w.entry("models.data", true, std::move(stored.blob));
  return CONTAINER.seal(std::move(w));
}

ForestModel read_binary(ByteView bytes) {
  return read_container(bytes, CONTAINER, SECTION_NAMES, [](const Sections& s) {
    ForestModel m;
    // Only "diffusion" and "flow" are accepted; any other text is an unknown-value error naming
    // the section.
    const std::string_view method = s.str("forest.method");
    if (method == "diffusion") {
      const double lo = s.f64("forest.beta_min");
      m.method = DiffusionMethod{lo, s.f64("forest.beta_max")};
    } else if (method == "flow") {
      m.method = FlowMethod{};
    } else {
      throw sections::unknown_value("forest.method", method);
    }
    m.per_output = read_flag(s, "forest.per_output");
    // The column count is the length of the kind section, one byte per column; min, max and the
    // category counts must each have exactly that many entries.
    const ByteView kinds = s.bytes("columns.kind");
    const std::size_t n = kinds.size();
    const std::vector<double> mins = s.array_exact<double>("columns.min", n);
    const std::vector<double> maxs = s.array_exact<double>("columns.max", n);
    const std::vector<std::uint64_t> counts = s.array_exact<std::uint64_t>("columns.category_counts", n);
    const std::vector<double> categories = s.array<double>("columns.categories");
    std::size_t next = 0;
    m.columns.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
      // Bytes above 2 name no `ColumnKind`, so they are refused before the cast.
      if (kinds[j] > 2) throw sections::unknown_value("columns.kind", std::to_string(kinds[j]));
      // Written as count > remaining rather than next + count > size so that a huge stored count
      // cannot wrap the sum; `next` never exceeds `categories.size()` here, so the subtraction
      // cannot underflow.
      if (counts[j] > categories.size() - next) {
        throw sections::format_error("section `columns.categories` has the wrong length");
      }
      const auto from = categories.begin() + static_cast<std::ptrdiff_t>(next);
      next += static_cast<std::size_t>(counts[j]);
      m.columns.push_back(
          Column{static_cast<ColumnKind>(kinds[j]), mins[j], maxs[j],
                 std::vector<double>(from, categories.begin() + static_cast<std::ptrdiff_t>(next))});
    }
    // Every flat category must be claimed by some column; leftover values are a length error as
    // well.
    if (next != categories.size())
      throw sections::format_error("section `columns.categories` has the wrong length");
    // `scales.min` fixes the slot count and `scales.range` must match it; agreement with the
    // columns is not checked at this point.
    const std::vector<double> scale_min = s.array<double>("scales.min");
    const std::vector<double> scale_range = s.array_exact<double>("scales.range", scale_min.size());
    for (std::size_t k = 0; k < scale_min.size(); ++k) m.scales.push_back(Scale{scale_min[k], scale_range[k]});
    m.classes = s.array<double>("classes.values");
    m.class_probs = s.array_exact<double>("classes.probs", m.classes.size());
    const std::vector<std::uint64_t> lengths = s.array<std::uint64_t>("models.lengths");
    m.models = model::container::read_models(lengths, s.bytes("models.data"), "models.lengths", "models.data");
    // `n_t` is read last and must be at least 2, since `level_time` divides by n_t - 1.
    const std::uint64_t n_t = s.u64("forest.n_t");
    if (n_t < 2) throw sections::format_error("section `forest.n_t` must be at least 2");
    m.n_t = static_cast<std::size_t>(n_t);
    m.validate();
    return m;
  });
}

// Keys are written in the order of `MODEL_FIELDS`; no key precedes `serialize_models`, so the
// models entry is completed by that call.
std::string write_json(const ForestModel& m) {
  json::Writer w = json::Writer::pretty();
  w.begin_object();
  w.key("method");
  write_method(w, m.method);
  w.key("n_t");
  w.value_u64(m.n_t);
  w.key("columns");
  w.begin_array();
  for (const Column& c : m.columns) {
    w.begin_object();
    w.key("kind");
    // The enum values 0 to 2 index `COLUMN_KIND_NAMES` in the same order that `read_column` maps
    // back through `read_variant`.
    w.value(COLUMN_KIND_NAMES[static_cast<std::size_t>(c.kind)]);
    w.key("min");
    w.value(c.min);
    w.key("max");
    w.value(c.max);
    w.key("categories");
    w.array_f64(c.categories.data(), c.categories.size());
    w.end_object();
  }
  w.end_array();
  w.key("scales");
  w.begin_array();
  for (const Scale& s : m.scales) {
    w.begin_object();
    w.key("min");
    w.value(s.min);
    w.key("range");
    w.value(s.range);
    w.end_object();
  }
  w.end_array();
  w.key("classes");
  w.array_f64(m.classes.data(), m.classes.size());
  w.key("class_probs");
  w.array_f64(m.class_probs.data(), m.class_probs.size());
  w.key("per_output");
  w.value(m.per_output);
  model::native_json::serialize_models(m.models, w);
  w.end_object();
  return w.take();
}

// The position of each field is the `e->index` that the reader switches on; reordering entries
// changes which case handles which key.
constexpr std::array<json::Field, 8> MODEL_FIELDS = {
    {{"method"}, {"n_t"}, {"columns"}, {"scales"}, {"classes"}, {"class_probs"}, {"per_output"}, {"models"}}};
constexpr std::array<json::Field, 4> COLUMN_FIELDS = {{{"kind"}, {"min"}, {"max"}, {"categories"}}};
constexpr std::array<json::Field, 2> SCALE_FIELDS = {{{"min"}, {"range"}}};

// Fields absent from the object keep the `Column` defaults: continuous, min and max 0, no
// categories.
Column read_column(const json::Value& v) {
  Column c;
  json::RecordReader r(v, "Column", COLUMN_FIELDS);
  while (auto e = r.next()) {
    switch (e->index) {
      case 0: c.kind = static_cast<ColumnKind>(json::read_variant(*e->value, COLUMN_KIND_NAMES)); break;
      case 1: c.min = json::read_f64(*e->value); break;
      case 2: c.max = json::read_f64(*e->value); break;
      default: c.categories = json::read_f64_array(*e->value); break;
    }
  }
  r.finish();
  return c;
}

Scale read_scale(const json::Value& v) {
  Scale s;
  json::RecordReader r(v, "Scale", SCALE_FIELDS);
  while (auto e = r.next()) (e->index == 0 ? s.min : s.range) = json::read_f64(*e->value);
  r.finish();
  return s;
}

ForestModel read_json(std::string_view text) {
  const json::Value doc = json::parse(text);
  ForestModel m;
  json::RecordReader r(doc, "UncheckedForestModel", MODEL_FIELDS);
  while (auto e = r.next()) {
    const json::Value& v = *e->value;
    switch (e->index) {
      case 0: m.method = read_method(v); break;
      // An `n_t` below 2 is refused by `noise_levels`; its message is rethrown as a JSON error at
      // the value's position so that it points into the text.
      case 1: {
        const std::uint64_t n_t = json::read_u64(v);
        try {
          m.n_t = noise_levels(n_t);
        } catch (const VelmarindError& err) {
          throw json::error_at(err.display(), v.position());
        }
        break;
      }
      case 2:
        m.columns.clear();
        for (const json::Value& c : json::expect_array(v)) m.columns.push_back(read_column(c));
        break;
      case 3:
        m.scales.clear();
        for (const json::Value& s : json::expect_array(v)) m.scales.push_back(read_scale(s));
        break;
      case 4: m.classes = json::read_f64_array(v); break;
      case 5: m.class_probs = json::read_f64_array(v); break;
      case 6: m.per_output = json::read_bool(v); break;
      default: m.models = model::native_json::deserialize_list(v); break;
    }
  }
  r.finish();
  // Structural errors from `validate` have no text position, so they are re-raised as JSON errors
  // at 0, 0 with the same message.
  try {
    m.validate();
  } catch (const VelmarindError& err) {
    throw VelmarindError::json({err.display(), 0, 0});
  }
  return m;
}

}  // namespace

// Binary gives the sealed container; every other format gives the pretty-printed JSON text as
// bytes.
model::Bytes ForestModel::encode(DiffusionFormat format) const {
  if (format == DiffusionFormat::Binary) return write_binary(*this);
  const std::string text = write_json(*this);
  return Bytes(text.begin(), text.end());
}

// Any non-binary format is parsed as JSON, viewing the bytes as characters in place.
ForestModel ForestModel::decode(model::ByteView bytes, DiffusionFormat format) {
  if (format == DiffusionFormat::Binary) return read_binary(bytes);
  return read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velmarind::diffusion::forest
