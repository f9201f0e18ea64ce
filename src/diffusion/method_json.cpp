/*
 * Reads and writes the JSON form of a generative method. Reading runs through read_enum, which
 * matches a variant name against a fixed list and returns the variant's index and, for a variant
 * with fields, the JSON value that holds them. The per-type readers turn that index into the C++
 * alternative, using RecordReader for records and read_numbers for records made only of f64
 * fields. Writing walks the same types in the other direction. It emits each record's fields in
 * declaration order, a variant without fields as a bare string, and a variant with fields as a
 * one-key object.
 */
#include "diffusion/method_json.h"

#include <array>
#include <span>

#include "json/reader.h"
#include "json/record.h"

namespace velmarind::diffusion {

namespace {

using json::Field;
using json::RecordReader;
using json::Value;

// One variant of an enum whose variants may carry fields.
struct VariantName {
  std::string_view name;
  bool has_fields;
};

// index is a position in the list that was passed to read_enum, so callers switch on it in that
// list's order.
struct Chosen {
  std::size_t index;
  const Value* fields;  // null for a variant without fields
};

// An enum value: a variant without fields as its name or as {"name": null};
// a variant with fields only as {"name": {fields}}.
Chosen read_enum(const Value& v, std::span<const VariantName> variants) {
  // The names are copied into a fixed array of four so that an unknown-name error can list every
  // expected name. Every list in this file has at most three variants.
  std::array<std::string_view, 4> words{};
  for (std::size_t i = 0; i < variants.size(); ++i) words[i] = variants[i].name;
  const std::span<const std::string_view> names(words.data(), variants.size());
  // Returns the matching index. An unknown name is reported with the list of expected names at the
  // given position.
  auto find = [&](const std::string& name, json::Position pos) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].name == name) return i;
    }
    json::unknown_variant(name, names, pos);
  };
  // A bare string picks a variant by its name. For example, "noise" gives index 0 with no fields,
  // while "edm" is refused because Edm carries sigma_data.
  if (v.is_string()) {
    const std::size_t i = find(v.as_string(), v.position());
    if (variants[i].has_fields) json::custom("invalid type: unit variant, expected struct variant", v.position());
    return {i, nullptr};
  }
  // Otherwise the value must be an object with exactly one member, whose key is the variant name.
  // An empty object or an object with two keys is refused.
  if (!v.is_object() || v.as_object().size() != 1) json::custom("expected value", v.position());
  const json::Member& m = v.as_object()[0];
  const std::size_t i = find(m.first, v.position());
  // A variant without fields that is written as an object must hold null. So {"linear": null} is
  // accepted and {"linear": {}} is refused.
  if (!variants[i].has_fields) {
    if (!m.second.is_null()) json::invalid_type(m.second, "unit");
    return {i, nullptr};
  }
  // The pointer refers into v, so it stays usable only as long as v lives.
  return {i, &m.second};
}

// A record of f64 fields, in declaration order.
template <std::size_t N>
std::array<double, N> read_numbers(const Value& v, std::string_view name, const std::array<Field, N>& fields) {
  // Each entry that the reader yields fills the slot given by its field index. So out[0] is always
  // the first entry of fields, whatever order the JSON uses.
  std::array<double, N> out{};
  RecordReader r(v, name, fields);
  while (auto e = r.next()) out[e->index] = json::read_f64(*e->value);
  r.finish();
  return out;
}

// The field order here fixes the order of the returned array. read_sde therefore takes f[0] as the
// minimum and f[1] as the maximum.
constexpr std::array<Field, 2> SIGMA_FIELDS = {{{"sigma_min"}, {"sigma_max"}}};
constexpr std::array<Field, 2> BETA_FIELDS = {{{"beta_min"}, {"beta_max"}}};

// Every SDE carries a schedule, so all three are struct variants and a bare SDE name is always
// refused.
constexpr std::array<VariantName, 3> SDE_NAMES = {
    {{"variance_exploding", true}, {"variance_preserving", true}, {"sub_variance_preserving", true}}};
constexpr std::array<VariantName, 2> PARAMETERIZATION_NAMES = {{{"noise", false}, {"edm", true}}};
constexpr std::array<VariantName, 3> PATH_NAMES = {
    {{"linear", false}, {"trigonometric", false}, {"variance_preserving", true}}};
constexpr std::array<VariantName, 2> SOLVER_NAMES = {{{"euler", false}, {"heun", false}}};
constexpr std::array<VariantName, 2> TIME_NAMES = {{{"uniform", false}, {"log_noise_normal", true}}};

Sde read_sde(const Value& v) {
  const Chosen c = read_enum(v, SDE_NAMES);
  // The indices follow SDE_NAMES. The default branch covers index 2, because read_enum only
  // returns positions within the list.
  switch (c.index) {
    case 0: {
      // The second argument names the record in the reader's error messages.
      const auto f = read_numbers(*c.fields, "variant Sde::VarianceExploding", SIGMA_FIELDS);
      return VarianceExploding{f[0], f[1]};
    }
    case 1: {
      const auto f = read_numbers(*c.fields, "variant Sde::VariancePreserving", BETA_FIELDS);
      return VariancePreserving{f[0], f[1]};
    }
    default: {
      const auto f = read_numbers(*c.fields, "variant Sde::SubVariancePreserving", BETA_FIELDS);
      return SubVariancePreserving{f[0], f[1]};
    }
  }
}

Parameterization read_parameterization(const Value& v) {
  const Chosen c = read_enum(v, PARAMETERIZATION_NAMES);
  // Index 0 is noise, which read_enum returns with null fields. Only the Edm branch dereferences
  // c.fields.
  if (c.index == 0) return NoiseTarget{};
  constexpr std::array<Field, 1> fields = {{{"sigma_data"}}};
  return Edm{read_numbers(*c.fields, "variant Parameterization::Edm", fields)[0]};
}

FlowPath read_path(const Value& v) {
  const Chosen c = read_enum(v, PATH_NAMES);
  if (c.index == 0) return LinearPath{};
  if (c.index == 1) return TrigonometricPath{};
  const auto f = read_numbers(*c.fields, "variant FlowPath::VariancePreserving", BETA_FIELDS);
  return VariancePreservingPath{f[0], f[1]};
}

OdeSolver read_solver(const Value& v) {
  // Any index other than 0 can only be heun.
  return read_enum(v, SOLVER_NAMES).index == 0 ? OdeSolver::Euler : OdeSolver::Heun;
}

TimeSampling read_time_sampling(const Value& v) {
  const Chosen c = read_enum(v, TIME_NAMES);
  if (c.index == 0) return UniformTime{};
  constexpr std::array<Field, 2> fields = {{{"mean"}, {"std"}}};
  const auto f = read_numbers(*c.fields, "variant TimeSampling::LogNoiseNormal", fields);
  return LogNoiseNormal{f[0], f[1]};
}

ScoreConfig read_score(const Value& v) {
  // The order of these names matches the case labels below.
  constexpr std::array<Field, 4> fields = {
      {{"sde"}, {"parameterization"}, {"noise_level_feature"}, {"time_sampling"}}};
  // out starts from placeholder alternatives, and each field that is read replaces its member.
  ScoreConfig out{VarianceExploding{}, NoiseTarget{}, false, UniformTime{}};
  RecordReader r(v, "ScoreConfig", fields);
  while (auto e = r.next()) {
    switch (e->index) {
      case 0: out.sde = read_sde(*e->value); break;
      case 1: out.parameterization = read_parameterization(*e->value); break;
      case 2: out.noise_level_feature = json::read_bool(*e->value); break;
      default: out.time_sampling = read_time_sampling(*e->value); break;
    }
  }
  r.finish();
  return out;
}

FlowMatchingConfig read_flow(const Value& v) {
  constexpr std::array<Field, 3> fields = {{{"path"}, {"time_sampling"}, {"solver"}}};
  // As in read_score, each field that is read overwrites its starting value.
  FlowMatchingConfig out{LinearPath{}, UniformTime{}, OdeSolver::Euler};
  RecordReader r(v, "FlowMatchingConfig", fields);
  while (auto e = r.next()) {
    switch (e->index) {
      case 0: out.path = read_path(*e->value); break;
      case 1: out.time_sampling = read_time_sampling(*e->value); break;
      default: out.solver = read_solver(*e->value); break;
    }
  }
  r.finish();
  return out;
}

// --- Writing ----------------------------------------------------------------

void write_numbers(json::Writer& out, std::string_view variant,
                   std::initializer_list<std::pair<std::string_view, double>> fields) {
  // Writes {"variant": {key: value, ...}} with the keys in the order given. This is the
  // struct-variant shape that read_enum expects.
  out.begin_object();
  out.key(variant);
  out.begin_object();
  for (const auto& [key, value] : fields) {
    out.key(key);
    out.value(value);
  }
  out.end_object();
  out.end_object();
}

void write_sde(json::Writer& out, const Sde& sde) {
  // The alternatives are tested in declaration order. The final std::get cannot fail, because the
  // earlier tests cover the other two alternatives.
  if (const auto* ve = std::get_if<VarianceExploding>(&sde)) {
    write_numbers(out, "variance_exploding", {{"sigma_min", ve->sigma_min}, {"sigma_max", ve->sigma_max}});
  } else if (const auto* vp = std::get_if<VariancePreserving>(&sde)) {
    write_numbers(out, "variance_preserving", {{"beta_min", vp->beta_min}, {"beta_max", vp->beta_max}});
  } else {
    const auto& sub = std::get<SubVariancePreserving>(sde);
    write_numbers(out, "sub_variance_preserving", {{"beta_min", sub.beta_min}, {"beta_max", sub.beta_max}});
  }
}

void write_time_sampling(json::Writer& out, const TimeSampling& sampling) {
  if (const auto* normal = std::get_if<LogNoiseNormal>(&sampling)) {
    write_numbers(out, "log_noise_normal", {{"mean", normal->mean}, {"std", normal->std}});
  } else {
    // UniformTime has no fields, so it is written as the bare string that read_enum accepts.
    out.value("uniform");
  }
}

void write_score(json::Writer& out, const ScoreConfig& score) {
  out.begin_object();
  out.key("sde");
  write_sde(out, score.sde);
  out.key("parameterization");
  // Edm is written as a one-key object and NoiseTarget as its bare name, matching
  // PARAMETERIZATION_NAMES.
  if (const Edm* edm = std::get_if<Edm>(&score.parameterization)) {
    write_numbers(out, "edm", {{"sigma_data", edm->sigma_data}});
  } else {
    out.value("noise");
  }
  out.key("noise_level_feature");
  out.value(score.noise_level_feature);
  out.key("time_sampling");
  write_time_sampling(out, score.time_sampling);
  out.end_object();
}

void write_flow(json::Writer& out, const FlowMatchingConfig& flow) {
  out.begin_object();
  out.key("path");
  // VariancePreservingPath is an alias of VariancePreserving, so this branch matches only the
  // path's third alternative. The other two paths are unit variants that are written by name.
  if (const auto* vp = std::get_if<VariancePreservingPath>(&flow.path)) {
    write_numbers(out, "variance_preserving", {{"beta_min", vp->beta_min}, {"beta_max", vp->beta_max}});
  } else {
    out.value(std::holds_alternative<LinearPath>(flow.path) ? "linear" : "trigonometric");
  }
  out.key("time_sampling");
  write_time_sampling(out, flow.time_sampling);
  out.key("solver");
  out.value(flow.solver == OdeSolver::Euler ? "euler" : "heun");
  out.end_object();
}

}  // namespace

Method read_method(const Value& value) {
  // Both method variants carry a record, so both entries set has_fields.
  constexpr std::array<VariantName, 2> names = {{{"score", true}, {"flow_matching", true}}};
  // A bare string is handled before read_enum. A known name is then refused with the
  // newtype-variant wording instead of read_enum's struct-variant message.
  if (value.is_string()) {
    // A method always carries a record.
    const std::string& name = value.as_string();
    // An unknown name lists both method names. A known name still reaches the error below.
    if (name != "score" && name != "flow_matching") {
      constexpr std::array<std::string_view, 2> words = {"score", "flow_matching"};
      json::unknown_variant(name, words, value.position());
    }
    json::custom("invalid type: unit variant, expected newtype variant", value.position());
  }
  const Chosen c = read_enum(value, names);
  // c.fields is non-null here, because both entries in names have fields.
  if (c.index == 0) return read_score(*c.fields);
  return read_flow(*c.fields);
}

Method parse_method(std::string_view text) { return read_method(json::parse(text)); }

void write_method(json::Writer& out, const Method& method) {
  // Exactly one key is written. A Method that is not a score holds a FlowMatchingConfig, so
  // method.flow() is non-null in the else branch.
  out.begin_object();
  if (const ScoreConfig* score = method.score()) {
    out.key("score");
    write_score(out, *score);
  } else {
    out.key("flow_matching");
    write_flow(out, *method.flow());
  }
  out.end_object();
}

std::string method_to_json(const Method& method) {
  // The output is built with the same writer as write_method, so the string and streamed forms
  // share one shape.
  json::Writer out = json::Writer::compact();
  write_method(out, method);
  return out.take();
}

}  // namespace velmarind::diffusion
