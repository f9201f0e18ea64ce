// The stored forms of a forest model: round trips, and the refusals of
// edited files and documents.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "diffusion/forest/forest.h"
#include "test_section_edit.h"
#include "test_training_support.h"

namespace velmarind::diffusion::forest {
namespace {

using model::Bytes;
using model::ByteView;
using model::testing::entries_of;
using model::testing::Entry;
using model::testing::replaced;
using model::testing::u64_bytes;
using training::testing::error_of;

// The container's magic, version 1 and name, used to frame edited sections.
constexpr model::ContainerFormat VLFF{model::magic_of('V', 'L', 'F', 'F'), 1, "forest model"};
constexpr float NAN32 = std::numeric_limits<float>::quiet_NaN();

// A labelled diffusion model with a missing cell (one model per slot) and
// an unconditional flow model, over a continuous, an integer and a
// categorical column.
const std::vector<ForestModel>& models() {
  // Fitted once and shared by every test here: model 0 is labelled diffusion with a missing cell,
  // model 1 is unlabelled flow.
  static const std::vector<ForestModel> all = [] {
    ForestParams p = ForestParams::preset("forest_diffusion");
    p.n_t = 3;
    p.duplicate_k = 2;
    p.num_boost_round = 2;
    p.training.max_depth = 2;
    p.training.max_bin = 8;
    p.column_kinds = {ColumnKind::Continuous, ColumnKind::Integer, ColumnKind::Categorical};
    std::vector<float> v;
    std::vector<float> labels;
    for (int r = 0; r < 12; ++r) {
      // Columns: a continuous 0.25 r, an integer r % 4, and a category from {0, 2, 4}.
      v.insert(v.end(), {0.25f * static_cast<float>(r), static_cast<float>(r % 4), static_cast<float>(r % 3 * 2)});
      labels.push_back(static_cast<float>(r % 2));
    }
    std::vector<ForestModel> out;
    std::vector<float> holes = v;
    // Index 4 is row 1, the integer column; one missing cell makes the model fit one model per
    // slot.
    holes[4] = NAN32;
    out.push_back(ForestModel::fit(p, data::DMatrix::from_dense_vec(holes, 12, 3).with_label_matrix(labels, 1)));
    p.method = FlowMethod{};
    out.push_back(ForestModel::fit(p, data::DMatrix::from_dense_vec(v, 12, 3)));
    return out;
  }();
  return all;
}

// The view points into the string's storage, so the string must outlive it.
ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(ForestFormat, RoundTripsBitIdentical) {
  ASSERT_TRUE(models()[0].per_output);
  for (const ForestModel& m : models()) {
    const Bytes binary = m.encode(DiffusionFormat::Binary);
    const Bytes json = m.encode(DiffusionFormat::Json);
    EXPECT_EQ(detect(binary), DiffusionFormat::Binary);
    EXPECT_EQ(detect(json), DiffusionFormat::Json);
    // Decoding from either format and re-encoding in both must reproduce both byte sequences.
    for (const ForestModel& back :
         {ForestModel::decode(binary, DiffusionFormat::Binary), ForestModel::decode(json, DiffusionFormat::Json)}) {
      EXPECT_EQ(back.encode(DiffusionFormat::Binary), binary);
      EXPECT_EQ(back.encode(DiffusionFormat::Json), json);
      EXPECT_EQ(back.columns, m.columns);
      // Equal samples show the decoded model behaves like the fitted one, not just that it reads
      // back.
      EXPECT_EQ(back.sample(5, 3).values, m.sample(5, 3).values);
    }
  }
  const std::string flow(reinterpret_cast<const char*>(models()[1].encode(DiffusionFormat::Json).data()),
                         models()[1].encode(DiffusionFormat::Json).size());
  // An unlabelled model still writes its classes, as an empty array.
  EXPECT_NE(flow.find("\"classes\": [],"), std::string::npos);
  // rfind at 0 checks a prefix: the document opens with the method and n_t, indented by two
  // spaces.
  EXPECT_EQ(flow.rfind("{\n  \"method\": \"flow\",\n  \"n_t\": 3,", 0), 0u);
}

// Returns the decode error text, or the empty string when the bytes decode.
std::string read_error(const Bytes& bytes) {
  return error_of([&] { ForestModel::decode(bytes, DiffusionFormat::Binary); });
}

// Packs doubles little-endian, the layout of the f64 sections.
Bytes f64s(std::vector<double> v) {
  Bytes b;
  for (double x : v) model::le::put(b, x);
  return b;
}

TEST(ForestFormat, BinaryRefusals) {
  const std::vector<Entry> entries = entries_of(models()[0].encode(DiffusionFormat::Binary));
  // Replaces one section and frames the entries again; framing the unchanged entries decodes
  // cleanly, so a frame carries a consistent checksum and edits reach the section checks.
  auto edited = [&](const char* name, Bytes data) {
    return model::testing::frame(replaced(entries, name, data), VLFF);
  };
  auto section = [&](const char* name) {
    for (const Entry& e : entries) {
      if (e.name == name) return e.data;
    }
    return Bytes{};
  };
  EXPECT_EQ(read_error(model::testing::frame(entries, VLFF)), "");
  EXPECT_EQ(read_error(model::testing::frame(entries, model::ContainerFormat{VLFF.magic, 2, VLFF.name})),
            "model format error: unsupported forest model version 2");
  Bytes flipped = model::testing::frame(entries, VLFF);
  // Changing one byte without re-framing leaves the checksum stale.
  flipped[30] ^= 1;
  EXPECT_EQ(read_error(flipped), "model format error: forest model checksum mismatch");
  std::vector<Entry> extra = entries;
  extra.push_back({"forest.later", 0, {7}});
  // An unknown section with flags 0 is skipped.
  EXPECT_EQ(read_error(model::testing::frame(extra, VLFF)), "");
  // Flags 1 marks the section as required, so an unknown one is refused.
  extra.back().flags = 1;
  EXPECT_EQ(read_error(model::testing::frame(extra, VLFF)),
            "model format error: the data needs section `forest.later`, which this version cannot read");
  // The categorical column (the third) holds 3 categories.
  Bytes counts = section("columns.category_counts");
  // Offset 16 is the third u64, the count for the third, categorical column.
  ASSERT_EQ(model::le::get<std::uint64_t>(counts.data() + 16), 3u);
  Bytes over = counts, under = counts, huge = counts;
  over[16] = 4;
  under[16] = 2;
  // A count of 2^64 - 1 with no categories present must still be reported as a length mismatch.
  std::memset(huge.data() + 16, 0xFF, 8);
  Bytes scales = section("scales.range");
  // Drops one double so the section is 8 bytes short.
  scales.resize(scales.size() - 8);
  Bytes probs = section("classes.probs");
  probs.resize(probs.size() - 8);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  std::vector<Entry> empty_categories = replaced(entries, "columns.categories", {});
  const std::vector<Case> cases = {
      {"one over", edited("columns.category_counts", over),
       "model format error: section `columns.categories` has the wrong length"},
      {"one under", edited("columns.category_counts", under),
       "model format error: section `columns.categories` has the wrong length"},
      {"2^64 - 1 of none", model::testing::frame(replaced(empty_categories, "columns.category_counts", huge), VLFF),
       "model format error: section `columns.categories` has the wrong length"},
      {"kind 3", edited("columns.kind", {0, 1, 3}), "model format error: unknown `columns.kind` value `3`"},
      {"per_output 2", edited("forest.per_output", u64_bytes(2)),
       "model format error: unknown `forest.per_output` value `2`"},
      {"n_t 1", edited("forest.n_t", u64_bytes(1)), "model format error: section `forest.n_t` must be at least 2"},
      {"method", edited("forest.method", {'F', 'l', 'o', 'w'}),
       "model format error: unknown `forest.method` value `Flow`"},
      {"short min", edited("columns.min", f64s({0, 0})),
       "model format error: section `columns.min` has the wrong length"},
      {"short range", edited("scales.range", scales),
       "model format error: section `scales.range` has the wrong length"},
      {"short probs", edited("classes.probs", probs),
       "model format error: section `classes.probs` has the wrong length"},
      {"lengths", edited("models.lengths", u64_bytes(1)), "model format error: invalid native model header"},
      {"classes", edited("classes.values", f64s({1, 0})), "model format error: the classes are invalid"},
      {"negative zero probability", edited("classes.probs", f64s({-0.0, 1.0})), ""},
      {"NaN probability", edited("classes.probs", f64s({std::numeric_limits<double>::quiet_NaN(), 1.0})),
       "model format error: the classes are invalid"},
      {"beta", edited("forest.beta_max", f64s({0.1})),
       "model format error: invalid parameter `method`: the minimum (0.1) must be below the maximum (0.1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.error) << c.what;
  // A diffusion file is not a forest file.
  Bytes vldm = model::testing::frame(entries, VLFF);
  // Only the magic changes: detect still calls it binary, but the forest reader refuses the
  // header.
  std::memcpy(vldm.data(), "VLDM", 4);
  EXPECT_EQ(detect(vldm), DiffusionFormat::Binary);
  EXPECT_EQ(read_error(vldm), "model format error: invalid forest model header");
  // beta sections in a flow model are ignored.
  std::vector<Entry> flow = entries_of(models()[1].encode(DiffusionFormat::Binary));
  // Even marked required and negative, a beta section in a flow model is not read.
  flow.push_back({"forest.beta_min", 1, f64s({-5})});
  EXPECT_EQ(read_error(model::testing::frame(flow, VLFF)), "");
}

// Decodes text as JSON and returns the error, or the empty string on success.
std::string json_error(const std::string& text) {
  return error_of([&] { ForestModel::decode(view(text), DiffusionFormat::Json); });
}

TEST(ForestFormat, JsonRefusals) {
  const Bytes bytes = models()[1].encode(DiffusionFormat::Json);
  const std::string doc(bytes.begin(), bytes.end());
  std::string one_level = doc;
  // The 8 characters `"n_t": 3` become `"n_t": 1`; the error carries the line and column where the
  // value sits.
  one_level.replace(one_level.find("\"n_t\": 3"), 8, "\"n_t\": 1");
  EXPECT_EQ(json_error(one_level),
            "invalid parameter `n_t`: needs at least 2 noise levels, got 1 at line 3 column 10");
  std::string kind = doc;
  // Kind names are lowercase and case-sensitive, so `Integer` is an unknown variant.
  kind.replace(kind.find("\"integer\""), 9, "\"Integer\"");
  EXPECT_EQ(json_error(kind).rfind("unknown variant `Integer`", 0), 0u) << json_error(kind);
  std::string invalid = doc;
  invalid.replace(invalid.find("\"per_output\": false"), 19, "\"per_output\": true");
  // The flow model's 3 models do not match the count a per-slot layout needs, so the edited flag
  // is refused.
  EXPECT_EQ(json_error(invalid), "model format error: 3 GBDTs, expected one per class, level and column");
  EXPECT_EQ(json_error("{\"method\": \"flow\"}").rfind("missing field `n_t`", 0), 0u);
  // An array is read as the struct's fields by position, so it must have all 8.
  EXPECT_EQ(json_error("[\"flow\", 2]")
                .rfind("invalid length 2, expected struct UncheckedForestModel with 8 elements", 0),
            0u);
  // The method is read either as a two-element array or, as written, as an object with named
  // fields.
  EXPECT_EQ(parse_method("{\"diffusion\":[0.1,8.0]}"), ForestMethod(DiffusionMethod{0.1, 8.0}));
  EXPECT_EQ(parse_method("{\"flow\":null}"), ForestMethod(FlowMethod{}));
  EXPECT_EQ(method_to_json(DiffusionMethod{0.1, 8.0}), "{\"diffusion\":{\"beta_min\":0.1,\"beta_max\":8.0}}");
  EXPECT_EQ(
      error_of([] { parse_method("{\"diffusion\":{\"beta_min\":0.1}}"); }).rfind("missing field `beta_max`", 0),
      0u);
  EXPECT_EQ(error_of([] { parse_method("\"forest\""); }).rfind("unknown variant `forest`", 0), 0u);
}

}  // namespace
}  // namespace velmarind::diffusion::forest
