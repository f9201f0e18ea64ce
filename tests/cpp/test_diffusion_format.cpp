// The stored forms of a diffusion model: round trips in both encodings,
// detection, and the refusals of damaged or hand-edited files.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "diffusion/format.h"
#include "diffusion/io.h"
#include "diffusion/model.h"
#include "diffusion/sample.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "model/container.h"
#include "model/native.h"
#include "test_section_edit.h"
#include "test_training_support.h"

namespace velmarind::diffusion {
namespace {

using model::Bytes;
using model::ByteView;
using training::testing::error_of;

// Builds n rows of two features from the fixed seed 3, so every call with the same n gives the
// same matrix. Output o copies feature o % 2 plus uniform noise in [-0.2, 0.2). For example, with
// two outputs the second label follows the second feature.
data::DMatrix toy(std::size_t n, std::size_t n_outputs) {
  rng::Rng r(3);
  std::vector<float> x(n * 2), y(n * n_outputs);
  for (std::size_t i = 0; i < n; ++i) {
    x[i * 2] = static_cast<float>(r.next_f64());
    x[i * 2 + 1] = static_cast<float>(r.next_f64());
    for (std::size_t o = 0; o < n_outputs; ++o) {
      y[i * n_outputs + o] = static_cast<float>(x[i * 2 + o % 2] + 0.4 * (r.next_f64() - 0.5));
    }
  }
  return data::DMatrix::from_dense_vec(x, n, 2).with_label_matrix(y, n_outputs);
}

// Shrinks the given parameters so a fit on 80 toy rows stays quick: 4 rounds, 2 repeats, 3 steps
// and no early stopping. When the preset has a residualizer, it gets 3 rounds and 2 folds. The
// tests need a fitted model in each shape, not an accurate one.
DiffusionModel fitted(DiffusionParams p, std::size_t n_outputs = 1) {
  p.num_boost_round = 4;
  p.n_repeats = 2;
  p.n_steps = 3;
  p.early_stopping.reset();
  if (p.residualizer) {
    p.residualizer->num_boost_round = 3;
    p.residualizer->folds = 2;
  }
  p.training.max_bin = 16;
  p.training.max_depth = 3;
  return DiffusionModel::fit(p, toy(80, n_outputs));
}

// The default preset (score, residualized), a flow model, and a variance
// exploding edm model with log-normal times and the noise-level column.
const std::vector<DiffusionModel>& models() {
  // A function-local static filled by an immediately invoked lambda, so the three fits run once on
  // first use and every test shares the same models by reference.
  static const std::vector<DiffusionModel> all = [] {
    std::vector<DiffusionModel> out;
    out.push_back(fitted(DiffusionParams::preset_default()));
    // The flow model is fitted with two outputs, so round trips also cover multi-output means,
    // scales and regressors.
    out.push_back(fitted(DiffusionParams::flow_matching(), 2));
    DiffusionParams edm = DiffusionParams::preset_default();
    edm.residualizer.reset();
    // The ScoreConfig fields are, in order: schedule, parameterization, noise-level feature flag
    // and time sampling. The residualizer was reset above, so this model is the one whose JSON
    // must carry `"residualizer": null`.
    edm.method = ScoreConfig{VarianceExploding{0.01, 20.0}, Edm{0.7}, true, LogNoiseNormal{-1.2, 1.1}};
    out.push_back(fitted(edm));
    return out;
  }();
  return all;
}

// Reinterprets the string's characters as bytes without copying, so the view is only usable while
// s is alive and unchanged.
ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Draws 4 samples for each of 3 toy rows with seed 7, so two models holding the same state must
// give identical values.
Samples draws(const DiffusionModel& m) {
  const data::DMatrix x = toy(3, m.n_outputs);
  return m.sample(x, 4, SampleOptions{7, std::nullopt});
}

TEST(DiffusionFormat, RoundTripsBitIdentical) {
  for (const DiffusionModel& m : models()) {
    const Bytes binary = m.encode(DiffusionFormat::Binary);
    const Bytes json = m.encode(DiffusionFormat::Json);
    EXPECT_EQ(detect(binary), DiffusionFormat::Binary);
    EXPECT_EQ(detect(json), DiffusionFormat::Json);
    // Each encoding is decoded and then re-encoded in both encodings. Byte equality shows that
    // neither encoding loses state the other keeps. The method and sample comparisons check
    // behaviour as well as bytes.
    for (const DiffusionModel& back : {DiffusionModel::decode(binary, DiffusionFormat::Binary),
                                       DiffusionModel::decode(json, DiffusionFormat::Json)}) {
      EXPECT_EQ(back.encode(DiffusionFormat::Binary), binary);
      EXPECT_EQ(back.encode(DiffusionFormat::Json), json);
      EXPECT_EQ(back.method, m.method);
      EXPECT_EQ(draws(back).values, draws(m).values);
    }
  }
  // models()[2] has no residualizer, so its JSON must write the key with a null value rather than
  // omit it or write an object.
  const std::string plain_json = format::to_json(models()[2]);
  EXPECT_NE(plain_json.find("\"residualizer\": null"), std::string::npos);
  EXPECT_EQ(plain_json.find("\"residualizer\": {"), std::string::npos);
}

using model::testing::entries_of;
using model::testing::Entry;
using model::testing::u64_bytes;

// Magic VLDM at version 1. The name is the one that appears in refusals such as "unsupported
// diffusion model version 2".
constexpr model::ContainerFormat VLDM{model::magic_of('V', 'L', 'D', 'M'), 1, "diffusion model"};

// Reframes entries under the diffusion magic with a chosen version. The edited cases below reach
// their section checks instead of a checksum mismatch, so the frame carries a checksum that
// matches its new contents.
Bytes frame(const std::vector<Entry>& entries, std::uint8_t version = 1) {
  return model::testing::frame(entries, model::ContainerFormat{VLDM.magic, version, VLDM.name});
}

// Returns the message a binary decode throws, or an empty string when it succeeds.
std::string read_error(const Bytes& bytes) {
  return error_of([&] { DiffusionModel::decode(bytes, DiffusionFormat::Binary); });
}

TEST(DiffusionFormat, BinaryRefusals) {
  const Bytes file = models()[0].encode(DiffusionFormat::Binary);
  const std::vector<Entry> entries = entries_of(file);
  // Replaces the data of one named section and reframes, so each case fails only on its own check.
  auto edited = [&](const char* name, Bytes data) { return frame(model::testing::replaced(entries, name, data)); };
  // Unchanged, the framed copy reads.
  EXPECT_EQ(read_error(frame(entries)), "");
  // The version byte is checked before anything else in the body, giving the version-specific
  // refusal.
  EXPECT_EQ(read_error(frame(entries, 2)), "model format error: unsupported diffusion model version 2");
  Bytes flipped = frame(entries);
  // Flips one bit inside the framed body and leaves the stored checksum stale, so reading stops at
  // the checksum before any section is parsed.
  flipped[20] ^= 0x40;
  EXPECT_EQ(read_error(flipped), "model format error: diffusion model checksum mismatch");
  std::vector<Entry> extra = entries;
  // A section the reader does not know, with flags 0, is skipped and the decode succeeds. Setting
  // its flags to 1 marks it as needed, and the same bytes are then refused.
  extra.push_back({"future.thing", 0, {1, 2, 3}});
  EXPECT_EQ(read_error(frame(extra)), "");
  extra.back().flags = 1;
  EXPECT_EQ(read_error(frame(extra)),
            "model format error: the data needs section `future.thing`, which this version cannot read");
  Bytes short_mean = entries_of(file)[0].data;  // placeholder, replaced below
  // Keeps all but the last 8 bytes of target.mean. The model has one output, so one 8-byte value
  // is missing.
  for (const Entry& x : entries) {
    if (x.name == "target.mean") short_mean.assign(x.data.begin(), x.data.end() - 8);
  }
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  // Each case changes exactly one section, and the message names that section and the rule it
  // breaks. The rules are: a flag of 2, zero steps, a short array, a method name differing only in
  // case, invalid UTF-8, a length beyond the stored models, a nested model with a bad header, and
  // an all-zero scale.
  const std::vector<Case> cases = {
      {"flag 2", edited("score.noise_level_feature", u64_bytes(2)),
       "model format error: unknown `score.noise_level_feature` value `2`"},
      {"n_steps 0", edited("diffusion.n_steps", u64_bytes(0)),
       "model format error: section `diffusion.n_steps` must be at least 1"},
      {"short mean", edited("target.mean", short_mean),
       "model format error: section `target.mean` has the wrong length"},
      {"method", edited("diffusion.method", {'s', 'c', 'o', 'r', 'E'}),
       "model format error: unknown `diffusion.method` value `scorE`"},
      {"not utf-8", edited("time.sampling", {0xFF}), "model format error: section `time.sampling` is not UTF-8"},
      {"lengths past the blob", edited("residual.model_lengths", u64_bytes(1u << 30)),
       "model format error: section `residual.model_lengths` is out of range"},
      {"regressor", edited("regressor.model", {1, 2, 3, 4}), "model format error: invalid native model header"},
      {"validation", edited("target.scale", Bytes(8, 0)),
       "model format error: the label standardization needs 1 finite means and positive scales"},
  };
  // The case name is streamed into the failure, so a mismatch shows which edit produced it.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << c.what;
  Bytes trailing = frame(entries);
  // Inserts one zero byte just before the trailing 8-byte checksum, then rewrites the checksum
  // over everything before it. That leaves one extra byte after the last section as the only
  // fault.
  trailing.insert(trailing.end() - 8, 0);
  const std::uint64_t sum = model::container::xxh64(ByteView(trailing.data(), trailing.size() - 8));
  std::memcpy(trailing.data() + trailing.size() - 8, &sum, 8);
  EXPECT_EQ(read_error(trailing), "model format error: 1 unexpected bytes after the last section");
  // A forest file, and a native boosted model, are not diffusion files.
  Bytes forest = frame(entries);
  // Replacing the magic with VLFF passes detection as binary (see the Detection test), yet decode
  // still refuses the header.
  std::memcpy(forest.data(), "VLFF", 4);
  EXPECT_EQ(read_error(forest), "model format error: invalid diffusion model header");
  // A native boosted model's bytes lack the diffusion magic, so decode refuses them at the header
  // rather than misreading them.
  EXPECT_EQ(read_error(model::native::encode(models()[0].regressor)),
            "model format error: invalid diffusion model header");
}

TEST(DiffusionFormat, ScoreBoundsAreStoredAsMinAndMax) {
  // The edm model uses VarianceExploding{0.01, 20.0}. Its bounds must come back exactly as
  // little-endian doubles in the sde_min and sde_max sections.
  const std::vector<Entry> entries = entries_of(models()[2].encode(DiffusionFormat::Binary));
  for (const Entry& e : entries) {
    if (e.name == "score.sde_min") {
      EXPECT_EQ(model::le::get<double>(e.data.data()), 0.01);
    }
    if (e.name == "score.sde_max") {
      EXPECT_EQ(model::le::get<double>(e.data.data()), 20.0);
    }
    // Without a residualizer, no residual model data is written at all.
    EXPECT_NE(e.name, "residual.models");
  }
  // The writer section comes first with flags 0, so a reader that does not know it may skip it, as
  // the future.thing case shows.
  EXPECT_EQ(entries.front().name, "diffusion.writer");
  EXPECT_EQ(entries.front().flags, 0);
}

// Same as read_error, but decodes text through the JSON reader.
std::string json_error(const std::string& text) {
  return error_of([&] { DiffusionModel::decode(view(text), DiffusionFormat::Json); });
}

TEST(DiffusionFormat, JsonRefusalsAndArrayForm) {
  const DiffusionModel& m = models()[2];
  const std::string doc = format::to_json(m);
  // Every key is required, the residualizer's null included.
  const std::size_t at = doc.find("  \"residualizer\": null,\n");
  ASSERT_NE(at, std::string::npos);
  std::string without = doc;
  without.erase(at, std::strlen("  \"residualizer\": null,\n"));
  // rfind(prefix, 0) == 0 tests for a prefix, because the full message ends with a line and
  // column.
  EXPECT_EQ(json_error(without).rfind("missing field `residualizer`", 0), 0u) << json_error(without);
  std::string zero_steps = doc;
  // 12 is the length of `"n_steps": 3`, so only the value character changes.
  zero_steps.replace(zero_steps.find("\"n_steps\": 3"), 12, "\"n_steps\": 0");
  EXPECT_EQ(json_error(zero_steps).rfind("invalid value: integer `0`, expected a nonzero usize at line", 0), 0u);
  // A validation refusal carries the model-format text and no position.
  std::string bad_scale = doc;
  const std::size_t scale = bad_scale.find("\"target_scale\": [\n    ");
  ASSERT_NE(scale, std::string::npos);
  // Inserts a minus before the first scale value. The JSON still parses, but the later
  // standardization check refuses it, and its message carries no position.
  bad_scale.insert(scale + std::strlen("\"target_scale\": [\n    "), "-");
  EXPECT_EQ(json_error(bad_scale),
            "model format error: the label standardization needs 1 finite means and positive scales");
  // In an empty object, `method` is the first field reported missing, with the position just past
  // the closing brace.
  EXPECT_EQ(json_error("{ }"), "missing field `method` at line 1 column 3");
  EXPECT_EQ(json_error(doc + " x").rfind("trailing characters", 0), 0u);
  // Detection accepts a leading form feed (see the Detection test), but the JSON reader does not.
  EXPECT_NE(json_error("\f" + doc), "");
  // The eight values as an array read, but are not detected.
  const json::Value parsed = json::parse(doc);
  json::Array values;
  // Copies the eight fields in the order the reader expects for the array form.
  for (const json::Field& f : std::array<json::Field, 8>{{{"method"},
                                                          {"n_steps"},
                                                          {"n_features"},
                                                          {"n_outputs"},
                                                          {"target_mean"},
                                                          {"target_scale"},
                                                          {"residualizer"},
                                                          {"regressor"}}}) {
    values.push_back(*parsed.find(f.key));
  }
  json::Writer w = json::Writer::compact();
  w.value(json::Value::from_array(values));
  const std::string array_doc = w.take();
  EXPECT_EQ(json_error(array_doc), "");
  // Detection needs an opening brace, so the array form is readable but must be named explicitly.
  EXPECT_EQ(detect(view(array_doc)), std::nullopt);
  // Dropping the last field leaves 7 elements, which the reader refuses by count.
  values.pop_back();
  json::Writer w7 = json::Writer::compact();
  w7.value(json::Value::from_array(values));
  EXPECT_EQ(
      json_error(w7.take()).rfind("invalid length 7, expected struct UncheckedDiffusionModel with 8 elements", 0),
      0u);
}

// JSON is detected when optional space, tab, CR, LF or form feed is followed by `{` and then,
// after more such whitespace, `}` or `"`. Vertical tab does not count, and a bare `{` or `{ 1` is
// not detected. Binary is detected by a full four-byte prefix from a fixed set, so three bytes are
// not enough.
TEST(DiffusionFormat, Detection) {
  struct Case {
    std::string bytes;
    std::optional<DiffusionFormat> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"{", std::nullopt},
      {"  {  \n", std::nullopt},
      {"{ }", DiffusionFormat::Json},
      {"{ } trailing", DiffusionFormat::Json},
      {"\t\r\n {\"a\"", DiffusionFormat::Json},
      {"\f{\"", DiffusionFormat::Json},
      {"\v{\"", std::nullopt},
      {"{\v\"", std::nullopt},
      {"{ 1", std::nullopt},
      {"[1]", std::nullopt},
      {"VLDM", DiffusionFormat::Binary},
      {"VLFFxx", DiffusionFormat::Binary},
      {"VLD", std::nullopt},
      {"\x28\xB5\x2F\xFD", DiffusionFormat::Binary},
      {"VLM", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(view(c.bytes)), c.expected) << c.bytes;
  // Names are matched exactly in lower case. "auto" is not a format, so detection is the caller's
  // separate step.
  EXPECT_EQ(format_named("binary"), DiffusionFormat::Binary);
  EXPECT_EQ(format_named("json"), DiffusionFormat::Json);
  EXPECT_EQ(format_named("JSON"), std::nullopt);
  EXPECT_EQ(format_named("auto"), std::nullopt);
}

}  // namespace
}  // namespace velmarind::diffusion
