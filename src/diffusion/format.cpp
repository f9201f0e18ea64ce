/*
 * Converts a DiffusionModel to and from two stored forms, picked by DiffusionModel::encode and
 * decode: a binary section container and a pretty-printed JSON object. The binary writer emits one
 * named section per setting: the method kind, its score SDE or flow path and solver, the time
 * sampling, the three sizes, the target normalisation arrays, the optional residualizer models and
 * the regressor as an embedded native frame. It then seals the container. The reader passes the
 * known section names to read_container and rebuilds the same values from them. The JSON pair
 * walks a fixed field list with a record reader, and both readers end by calling validate on the
 * assembled model.
 */
#include "diffusion/format.h"

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "diffusion/method_json.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "model/container.h"
#include "model/native.h"
#include "model/native_json.h"

namespace velmarind::diffusion {

namespace format {

namespace {

using model::Bytes;
using model::ByteView;
using model::Sections;
namespace sections = model::sections;

// The tag, version and label given to seal on write and to read_container on read; detect also
// recognises the same four letters as binary.
constexpr model::ContainerFormat CONTAINER{model::magic_of('V', 'L', 'D', 'M'), 1, "diffusion model"};
constexpr std::string_view WRITER_TEXT = "velmarind 0.3.0";

// read_container matches each parsed section name against this list, so every name that write can
// emit appears here.
constexpr std::array<std::string_view, 25> SECTION_NAMES = {
    "diffusion.writer",
    "diffusion.method",
    "score.sde",
    "score.sde_min",
    "score.sde_max",
    "score.parameterization",
    "score.sigma_data",
    "score.noise_level_feature",
    "flow.path",
    "flow.beta_min",
    "flow.beta_max",
    "flow.solver",
    "time.sampling",
    "time.mean",
    "time.std",
    "diffusion.n_steps",
    "diffusion.n_features",
    "diffusion.n_outputs",
    "target.mean",
    "target.scale",
    "residual.center",
    "residual.scale",
    "residual.model_lengths",
    "residual.models",
    "regressor.model",
};

// The two parameters of an SDE, whatever its kind.
std::pair<double, double> sde_bounds(const Sde& sde) {
  // Both the variance-exploding sigmas and the beta pair of the other two kinds go into the same
  // score.sde_min and score.sde_max sections; read_method rebuilds whichever kind score.sde names
  // from those two numbers.
  return std::visit(
      [](const auto& s) -> std::pair<double, double> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, VarianceExploding>) {
          return {s.sigma_min, s.sigma_max};
        } else {
          return {s.beta_min, s.beta_max};
        }
      },
      sde);
}

// Names are chosen by variant index rather than by type, so this relies on alternative 0 being
// VarianceExploding and alternative 1 VariancePreserving; every later index is written as the
// sub-VP name.
std::string_view sde_name(const Sde& sde) {
  switch (sde.index()) {
    case 0: return "variance_exploding";
    case 1: return "variance_preserving";
    default: return "sub_variance_preserving";
  }
}

void write_score(sections::Writer& w, const ScoreConfig& score) {
  const auto [lo, hi] = sde_bounds(score.sde);
  w.entry_text("score.sde", true, sde_name(score.sde));
  w.entry_f64("score.sde_min", true, lo);
  w.entry_f64("score.sde_max", true, hi);
  // sigma_data is written only for EDM; every other parameterization is stored as noise, and
  // read_method asks for score.sigma_data only when the text is edm.
  const Edm* edm = std::get_if<Edm>(&score.parameterization);
  w.entry_text("score.parameterization", true, edm ? "edm" : "noise");
  if (edm) w.entry_f64("score.sigma_data", true, edm->sigma_data);
  // The flag is stored as a u64 0 or 1, which read_flag checks when the model is read back.
  w.entry_u64("score.noise_level_feature", true, score.noise_level_feature ? 1 : 0);
}

void write_flow(sections::Writer& w, const FlowMatchingConfig& flow) {
  // Only the variance-preserving path carries betas; a path that is neither VP nor linear is
  // written as trigonometric.
  if (const auto* vp = std::get_if<VariancePreservingPath>(&flow.path)) {
    w.entry_text("flow.path", true, "variance_preserving");
    w.entry_f64("flow.beta_min", true, vp->beta_min);
    w.entry_f64("flow.beta_max", true, vp->beta_max);
  } else {
    w.entry_text("flow.path", true, std::holds_alternative<LinearPath>(flow.path) ? "linear" : "trigonometric");
  }
  // Every solver other than Heun is stored as euler.
  w.entry_text("flow.solver", true, flow.solver == OdeSolver::Heun ? "heun" : "euler");
}

// The text of a section holding an enum value.
std::string_view word(const Sections& s, std::string_view name) { return s.str(name); }

// time.mean and time.std are read only for log_noise_normal; any text other than the two known
// words throws unknown_value naming the section.
TimeSampling read_time_sampling(const Sections& s) {
  const std::string_view v = word(s, "time.sampling");
  if (v == "log_noise_normal") {
    const double mean = s.f64("time.mean");
    return LogNoiseNormal{mean, s.f64("time.std")};
  }
  if (v == "uniform") return UniformTime{};
  throw sections::unknown_value("time.sampling", v);
}

// The flow config starts out linear with Euler, so those two names only need a match check; every
// other name either replaces the default or throws.
Method read_method(const Sections& s, TimeSampling time) {
  const std::string_view kind = word(s, "diffusion.method");
  if (kind == "flow_matching") {
    FlowMatchingConfig flow{LinearPath{}, std::move(time), OdeSolver::Euler};
    const std::string_view path = word(s, "flow.path");
    if (path == "variance_preserving") {
      const double lo = s.f64("flow.beta_min");
      flow.path = VariancePreservingPath{lo, s.f64("flow.beta_max")};
    } else if (path == "trigonometric") {
      flow.path = TrigonometricPath{};
    } else if (path != "linear") {
      throw sections::unknown_value("flow.path", path);
    }
    const std::string_view solver = word(s, "flow.solver");
    if (solver == "heun") {
      flow.solver = OdeSolver::Heun;
    } else if (solver != "euler") {
      throw sections::unknown_value("flow.solver", solver);
    }
    return Method(std::move(flow));
  }
  if (kind == "score") {
    // Both bounds are read before score.sde is known. They become sigma_min/sigma_max or
    // beta_min/beta_max, and the config starts as variance-exploding with the noise target and no
    // noise-level feature until each later section overrides it.
    const double lo = s.f64("score.sde_min");
    const double hi = s.f64("score.sde_max");
    ScoreConfig score{VarianceExploding{lo, hi}, NoiseTarget{}, false, std::move(time)};
    const std::string_view sde = word(s, "score.sde");
    if (sde == "variance_preserving") {
      score.sde = VariancePreserving{lo, hi};
    } else if (sde == "sub_variance_preserving") {
      score.sde = SubVariancePreserving{lo, hi};
    } else if (sde != "variance_exploding") {
      throw sections::unknown_value("score.sde", sde);
    }
    const std::string_view param = word(s, "score.parameterization");
    if (param == "edm") {
      score.parameterization = Edm{s.f64("score.sigma_data")};
    } else if (param != "noise") {
      throw sections::unknown_value("score.parameterization", param);
    }
    score.noise_level_feature = read_flag(s, "score.noise_level_feature");
    return Method(std::move(score));
  }
  // A method text other than flow_matching or score throws, naming the section and the value
  // found.
  throw sections::unknown_value("diffusion.method", kind);
}

}  // namespace

// The diffusion.writer entry is the only one written with false as its second argument; every
// other entry passes true.
Bytes write(const DiffusionModel& m) {
  sections::Writer w;
  w.entry_text("diffusion.writer", false, WRITER_TEXT);
  w.entry_text("diffusion.method", true, m.method.score() ? "score" : "flow_matching");
  if (const ScoreConfig* score = m.method.score()) {
    write_score(w, *score);
  } else {
    write_flow(w, *m.method.flow());
  }
  // Time sampling is taken from whichever method config holds it, so it is written once for both
  // method kinds.
  if (const auto* log = std::get_if<LogNoiseNormal>(&m.method.time_sampling())) {
    w.entry_text("time.sampling", true, "log_noise_normal");
    w.entry_f64("time.mean", true, log->mean);
    w.entry_f64("time.std", true, log->std);
  } else {
    w.entry_text("time.sampling", true, "uniform");
  }
  w.entry_u64("diffusion.n_steps", true, m.n_steps);
  w.entry_u64("diffusion.n_features", true, m.n_features);
  w.entry_u64("diffusion.n_outputs", true, m.n_outputs);
  w.array("target.mean", m.target_mean);
  w.array("target.scale", m.target_scale);
  // The four residual sections are written only together; read tests only for residual.models to
  // decide whether to read the other three.
  if (m.residualizer) {
    w.array("residual.center", m.residualizer->center);
    w.array("residual.scale", m.residualizer->scale);
    // write_models packs all residual models into one blob and returns the byte length of each,
    // stored as residual.model_lengths so read_models can split the blob again.
    model::container::StoredModels stored = model::container::write_models(m.residualizer->models);
    w.array("residual.model_lengths", stored.lengths);
    w.entry("residual.models", true, std::move(stored.blob));
  }
  Bytes regressor;
  // The regressor is framed as a complete native container and stored as the bytes of one section;
  // read turns it back with model::native::decode.
  model::NATIVE_CONTAINER.frame_into(model::native::sections(m.regressor), regressor);
  w.entry("regressor.model", true, std::move(regressor));
  return CONTAINER.seal(std::move(w));
}

DiffusionModel read(ByteView bytes) {
  // n_outputs is read before the residual and target arrays because array_exact requires each of
  // them to have exactly that many values; for example, with 3 outputs a 4-value target.scale is
  // refused.
  return read_container(bytes, CONTAINER, SECTION_NAMES, [](const Sections& s) {
    Method method = read_method(s, read_time_sampling(s));
    const std::size_t n_outputs = s.usize("diffusion.n_outputs");
    std::optional<FittedResidualizer> residualizer;
    if (s.has("residual.models")) {
      const std::vector<std::uint64_t> lengths = s.array<std::uint64_t>("residual.model_lengths");
      FittedResidualizer r;
      r.models = model::container::read_models(lengths, s.bytes("residual.models"), "residual.model_lengths",
                                               "residual.models");
      r.center = s.array_exact<double>("residual.center", n_outputs);
      r.scale = s.array_exact<double>("residual.scale", n_outputs);
      residualizer = std::move(r);
    }
    const std::uint64_t n_steps = s.u64("diffusion.n_steps");
    // Zero steps is refused as a format error before the model is built, and from_json refuses the
    // same value.
    if (n_steps == 0) throw sections::format_error("section `diffusion.n_steps` must be at least 1");
    const std::size_t n_features = s.usize("diffusion.n_features");
    std::vector<double> mean = s.array_exact<double>("target.mean", n_outputs);
    std::vector<double> scale = s.array_exact<double>("target.scale", n_outputs);
    DiffusionModel m{model::native::decode(s.bytes("regressor.model")),
                     std::move(method),
                     std::move(mean),
                     std::move(scale),
                     std::move(residualizer),
                     static_cast<std::size_t>(n_steps),
                     n_features,
                     n_outputs};
    // Checks that span several fields are left to DiffusionModel::validate, which runs once the
    // whole model is assembled.
    m.validate();
    return m;
  });
}

namespace {

// RecordReader reports each key by its position in this array, and the switch in from_json maps
// index 0 to method through 7 to regressor, so the two orders must change together.
constexpr std::array<json::Field, 8> MODEL_FIELDS = {{{"method"},
                                                      {"n_steps"},
                                                      {"n_features"},
                                                      {"n_outputs"},
                                                      {"target_mean"},
                                                      {"target_scale"},
                                                      {"residualizer"},
                                                      {"regressor"}}};
// Indices 0, 1 and 2 feed models, center and scale in read_residualizer's switch.
constexpr std::array<json::Field, 3> RESIDUALIZER_FIELDS = {{{"models"}, {"center"}, {"scale"}}};

FittedResidualizer read_residualizer(const json::Value& v) {
  FittedResidualizer r;
  json::RecordReader reader(v, "UncheckedResidualizer", RESIDUALIZER_FIELDS);
  while (auto e = reader.next()) {
    switch (e->index) {
      // Every index past 1 is handled as scale.
      case 0: r.models = model::native_json::deserialize_list(*e->value); break;
      case 1: r.center = json::read_f64_array(*e->value); break;
      default: r.scale = json::read_f64_array(*e->value); break;
    }
  }
  reader.finish();
  return r;
}

}  // namespace

// Keys are written in MODEL_FIELDS order; a model with no residualizer gets an explicit null,
// which from_json turns back into an empty optional.
std::string to_json(const DiffusionModel& m) {
  json::Writer w = json::Writer::pretty();
  w.begin_object();
  w.key("method");
  write_method(w, m.method);
  w.key("n_steps");
  w.value_u64(m.n_steps);
  w.key("n_features");
  w.value_u64(m.n_features);
  w.key("n_outputs");
  w.value_u64(m.n_outputs);
  w.key("target_mean");
  w.array_f64(m.target_mean.data(), m.target_mean.size());
  w.key("target_scale");
  w.array_f64(m.target_scale.data(), m.target_scale.size());
  w.key("residualizer");
  if (m.residualizer) {
    w.begin_object();
    // No key is written before this call; the models entry of the residualizer object comes from
    // serialize_models.
    model::native_json::serialize_models(m.residualizer->models, w);
    w.key("center");
    w.array_f64(m.residualizer->center.data(), m.residualizer->center.size());
    w.key("scale");
    w.array_f64(m.residualizer->scale.data(), m.residualizer->scale.size());
    w.end_object();
  } else {
    w.null();
  }
  w.key("regressor");
  model::native_json::serialize(m.regressor, w);
  w.end_object();
  return w.take();
}

// Each field is collected into its own local while the record reader walks the object; r.finish()
// runs before regressor and method are dereferenced to build the model.
DiffusionModel from_json(std::string_view text) {
  const json::Value doc = json::parse(text);
  std::optional<model::BoostedModel> regressor;
  std::optional<Method> method;
  std::optional<FittedResidualizer> residualizer;
  std::size_t n_steps = 0, n_features = 0, n_outputs = 0;
  std::vector<double> mean, scale;
  json::RecordReader r(doc, "UncheckedDiffusionModel", MODEL_FIELDS);
  while (auto e = r.next()) {
    const json::Value& v = *e->value;
    switch (e->index) {
      case 0: method = diffusion::read_method(v); break;
      case 1:
        n_steps = json::read_usize(v);
        // Zero steps is refused as soon as the value is read, giving the JSON error for that
        // value.
        if (n_steps == 0) json::invalid_value(v, "a nonzero usize");
        break;
      case 2: n_features = json::read_usize(v); break;
      case 3: n_outputs = json::read_usize(v); break;
      case 4: mean = json::read_f64_array(v); break;
      case 5: scale = json::read_f64_array(v); break;
      case 6:
        // A null residualizer clears the optional, matching the null that to_json writes.
        if (v.is_null()) {
          residualizer.reset();
        } else {
          residualizer = read_residualizer(v);
        }
        break;
      default: regressor = model::native_json::deserialize(v); break;
    }
  }
  r.finish();
  DiffusionModel m{std::move(*regressor),
                   std::move(*method),
                   std::move(mean),
                   std::move(scale),
                   std::move(residualizer),
                   n_steps,
                   n_features,
                   n_outputs};
  // Any validation failure is rethrown as a JSON error that carries the original message with 0, 0
  // as the position.
  try {
    m.validate();
  } catch (const VelmarindError& e) {
    throw VelmarindError::json({e.display(), 0, 0});
  }
  return m;
}

}  // namespace format

// Binary goes to the section container; every other format value is written as the JSON text,
// copied byte for byte.
model::Bytes DiffusionModel::encode(DiffusionFormat f) const {
  if (f == DiffusionFormat::Binary) return format::write(*this);
  const std::string text = format::to_json(*this);
  return model::Bytes(text.begin(), text.end());
}

// Every non-binary format is parsed as JSON text viewed over the same bytes, with no copy.
DiffusionModel DiffusionModel::decode(model::ByteView bytes, DiffusionFormat f) {
  if (f == DiffusionFormat::Binary) return format::read(bytes);
  return format::from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velmarind::diffusion
