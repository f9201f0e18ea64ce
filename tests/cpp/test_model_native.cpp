// The native binary form and the round trips of both native forms: what
// is written, in which sections, and every refusal of the reader.
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "model/codec.h"
#include "model/native.h"
#include "model/native_json.h"
#include "test_model_native_support.h"

namespace velmarind::model {
namespace {

using testing::Section;

// Frames the model's sections with NATIVE_CONTAINER into a fresh buffer, without the compression
// that native::encode may add. The tests use these bytes to compare two models field by field:
// equal frames mean every stored section holds the same bytes.
Bytes raw_frame(const BoostedModel& m) {
  Bytes raw;
  NATIVE_CONTAINER.frame_into(native::sections(m), raw);
  return raw;
}

// Predicts with the model's default iteration range and keeps only the values, so two models can
// be compared bit for bit.
std::vector<float> predictions(const BoostedModel& m, const data::DMatrix& x) {
  return m.predict(x, Iterations::model_default()).values;
}

// For each model in the zoo, both formats must encode the same way every time. The bytes must also
// identify their own format, and decoding them must give back the same frame and the same
// predictions as the original.
TEST(ModelNative, EveryModelRoundTripsBitForBitInBothForms) {
  for (const testing::NamedModel& entry : testing::model_zoo()) {
    SCOPED_TRACE(entry.name);
    const BoostedModel& m = entry.model;
    ASSERT_NO_THROW(m.validate_structure());
    // Forty rows from seed 31, one column per model feature, so each model's predictions read a
    // value for every feature it has.
    const std::vector<float> values = testing::random_values(31, 40, m.n_features);
    const data::DMatrix x = data::DMatrix::from_dense_vec(values, 40, m.n_features);
    const std::vector<float> expected = predictions(m, x);
    // The original's frame is computed once, and the decoded model from each format must reproduce
    // it exactly.
    const Bytes expected_frame = raw_frame(m);
    for (ModelFormat format : {ModelFormat::Binary, ModelFormat::Json}) {
      SCOPED_TRACE(format_name(format));
      const Bytes bytes = encode(m, format);
      // Encoding the same model a second time must give the same bytes, so the output depends on
      // nothing but the model.
      EXPECT_EQ(encode(m, format), bytes);
      // The format is found from the bytes alone; decode is then told that format explicitly.
      EXPECT_EQ(detect_format(bytes), format);
      const BoostedModel back = decode(bytes, format);
      // Every stored field, bit for bit.
      EXPECT_EQ(raw_frame(back), expected_frame);
      EXPECT_EQ(back.objective(), m.objective());
      EXPECT_TRUE(testing::same_bits(predictions(back, x), expected));
    }
  }
}

// model_with_records carries the linear, shrinkage, Boulevard, EBM and linear-leaf records. Each
// one is compared directly after the binary round trip, and the whole frame is compared after the
// JSON round trip.
TEST(ModelNative, RecordsAndLinearLeavesRoundTrip) {
  BoostedModel m = testing::model_with_records();
  const Bytes frame = raw_frame(m);
  // native::encode gives the sealed form, and native::read accepts it.
  const BoostedModel back = native::read(native::encode(m));
  EXPECT_EQ(raw_frame(back), frame);
  EXPECT_EQ(back.trees(), m.trees());
  EXPECT_EQ(back.linear, m.linear);
  EXPECT_EQ(back.shrinkage, m.shrinkage);
  EXPECT_EQ(back.boulevard, m.boulevard);
  EXPECT_EQ(back.ebm, m.ebm);

  // The JSON path in two steps: read the parsed document without checks, then assemble the model
  // from it.
  const BoostedModel from_json =
      native_json::assemble(native_json::UncheckedBoostedModel::read(json::parse(native_json::to_document(m))));
  EXPECT_EQ(raw_frame(from_json), frame);

  // An unset truncation is stored as 0.0; a stored -0.0 also reads as unset.
  m.boulevard->truncation.reset();
  // With truncation unset, the Boulevard truncation section is still written, and it holds one
  // little-endian 0.0.
  std::vector<Section> sections = testing::sections_of(m);
  EXPECT_EQ(testing::find_section(sections, "boulevard.truncation")->data, testing::le_values<double>({0.0}));
  EXPECT_FALSE(native::read(testing::frame_of(sections)).boulevard->truncation.has_value());
  testing::find_section(sections, "boulevard.truncation")->data = testing::le_values<double>({-0.0});
  // -0.0 compares equal to 0.0, so it also reads as unset. NaN compares unequal to zero, so the
  // next edit reads back as a set truncation.
  EXPECT_FALSE(native::read(testing::frame_of(sections)).boulevard->truncation.has_value());
  testing::find_section(sections, "boulevard.truncation")->data = testing::le_values<double>({NAN});
  EXPECT_TRUE(native::read(testing::frame_of(sections)).boulevard->truncation.has_value());
}

// Sets best_iteration so that its section is written; SectionContents shows that an unset
// best_iteration writes no section at all.
TEST(ModelNative, SectionsInWritingOrder) {
  BoostedModel m = testing::model_with_records();
  m.best_iteration = 1;
  std::vector<std::string> written;
  for (const Section& s : testing::sections_of(m)) {
    // Flag 1 is shown as R and flag 0 as O. RefusalsOfTheReader shows that an unknown section with
    // flag 1 is refused and one with flag 0 is skipped. Any other flag value would show up here as
    // "?".
    written.push_back(s.name + (s.flags == 1 ? " R" : s.flags == 0 ? " O" : " ?"));
    EXPECT_TRUE(native::is_known_section(s.name)) << s.name;
  }
  const std::vector<std::string> expected = {"model.objective R",
                                             "model.writer O",
                                             "model.base_score R",
                                             "model.num_class R",
                                             "model.n_outputs R",
                                             "model.n_targets R",
                                             "model.n_features R",
                                             "model.best_iteration R",
                                             "model.tree_weights R",
                                             "model.num_parallel_tree R",
                                             "gblinear.weights R",
                                             "gblinear.bias R",
                                             "shrinkage.factors R",
                                             "shrinkage.base_score R",
                                             "objective.scale_pos_weight R",
                                             "objective.max_delta_step R",
                                             "objective.tweedie_variance_power R",
                                             "objective.huber_slope R",
                                             "objective.lambdarank_num_pair_per_sample R",
                                             "objective.quantile_alpha R",
                                             "objective.expectile_alpha R",
                                             "objective.aft_loss_distribution R",
                                             "objective.aft_loss_distribution_scale R",
                                             "objective.dist_gradient R",
                                             "objective.dist_split_direction R",
                                             "boulevard.dropout O",
                                             "boulevard.learning_rate O",
                                             "boulevard.subsample O",
                                             "boulevard.reg_lambda O",
                                             "boulevard.truncation O",
                                             "boulevard.seed O",
                                             "boulevard.intercept_from_labels O",
                                             "ebm.term_sizes O",
                                             "ebm.term_features O",
                                             "ebm.tree_terms O",
                                             "ebm.term_means O",
                                             "ebm.boulevard O",
                                             "tree.node_count R",
                                             "node.split_feature R",
                                             "node.split_cond R",
                                             "node.left R",
                                             "node.right R",
                                             "node.leaf_value R",
                                             "node.sum_hess R",
                                             "node.split_gain R",
                                             "node.cat_begin R",
                                             "node.cat_end R",
                                             "node.flags R",
                                             "tree.category_count R",
                                             "tree.categories R",
                                             "tree.size_leaf_vector R",
                                             "tree.leaf_vectors R",
                                             "tree.has_linear R",
                                             "leaf_linear.offsets R",
                                             "leaf_linear.intercepts R",
                                             "leaf_linear.features R",
                                             "leaf_linear.coeffs R"};
  // Pins the exact writing order. The reader does not depend on it: the test "sections in another
  // order" reverses the sections and still reads.
  EXPECT_EQ(written, expected);
  // 57 written here, plus objective.distribution.
  EXPECT_EQ(native::SECTION_NAMES.size(), 58u);
  EXPECT_TRUE(native::is_known_section("objective.distribution"));
  // Names are matched exactly, so a trailing space makes a name unknown.
  EXPECT_FALSE(native::is_known_section("model.objective "));
}

TEST(ModelNative, SectionContents) {
  // A categorical root whose missing values go right, and two leaves.
  BoostedModel m;
  m.n_features = 3;
  m.base_score = {0.5f};
  tree::RegTree t = tree::RegTree::with_root(0.0f, 4.0f);
  t.expand(0, tree::NodeSplit{2, false, tree::SplitRule{tree::SplitRule::Categories{{1, 3}}}}, -0.5f, 1.0f, 0.25f,
           3.0f);
  m.trees_mut().push_back(t);
  m.trees_mut().push_back(tree::RegTree::with_root(0.125f, 4.0f));
  objective::ObjectiveParts parts;
  parts.dist_gradient = objective::DistGradient::Hessian;
  m.set_objective(ModelObjective::built_in(*objective::Objective::from_parts("dist:lognormal", parts)), 0.0);

  std::vector<Section> s = testing::sections_of(m);
  auto data = [&](std::string_view name) { return testing::find_section(s, name)->data; };
  EXPECT_EQ(data("model.objective"), testing::text_bytes("dist:lognormal"));
  EXPECT_EQ(data("model.writer"), testing::text_bytes("velmarind 0.3.0"));
  EXPECT_EQ(data("model.n_features"), testing::le_values<std::uint64_t>({3}));
  // With no explicit weights, model.tree_weights is still written, but empty. This differs from
  // best_iteration, which is left out entirely.
  EXPECT_EQ(data("model.tree_weights"), Bytes{});
  EXPECT_EQ(testing::find_section(s, "model.best_iteration"), nullptr);
  // Node counts are 3 and 1, so every per-node array below holds four entries, one per node across
  // both trees.
  EXPECT_EQ(data("tree.node_count"), testing::le_values<std::uint32_t>({3, 1}));
  // One byte per node: 2 for the categorical root and 1 for each of the three leaves.
  EXPECT_EQ(data("node.flags"), (Bytes{2, 1, 1, 1}));
  // The root's left child is node 1, and leaves store -1.
  EXPECT_EQ(data("node.left"), testing::le_values<std::int32_t>({1, -1, -1, -1}));
  // The root's category range ends at 2, the length of its list {1, 3}. Leaves store 0.
  EXPECT_EQ(data("node.cat_end"), testing::le_values<std::uint32_t>({2, 0, 0, 0}));
  // Category counts per tree are 2 and 0, and their sum gives the two entries of tree.categories.
  EXPECT_EQ(data("tree.category_count"), testing::le_values<std::uint32_t>({2, 0}));
  EXPECT_EQ(data("tree.categories"), testing::le_values<std::uint32_t>({1, 3}));
  // One byte per tree, and both are 0, so no leaf-linear data follows and leaf_linear.offsets is
  // empty.
  EXPECT_EQ(data("tree.has_linear"), (Bytes{0, 0}));
  EXPECT_EQ(data("leaf_linear.offsets"), Bytes{});
  EXPECT_EQ(data("objective.dist_gradient"), testing::text_bytes("hessian"));
  // The split direction was not set on the parts, yet its value is still written as "random".
  EXPECT_EQ(data("objective.dist_split_direction"), testing::text_bytes("random"));
  // A dist objective also writes objective.distribution. This is the 58th known name, missing from
  // the model in SectionsInWritingOrder.
  EXPECT_EQ(data("objective.distribution"), testing::text_bytes("dist:lognormal"));
  // The parameter was not set, yet its value 32 is written.
  EXPECT_EQ(data("objective.lambdarank_num_pair_per_sample"), testing::le_values<std::uint64_t>({32}));
  // Explicit weights of 1.0 stay explicit.
  m.tree_weights = TreeWeights::of({1.0f, 1.0f});
  s = testing::sections_of(m);
  EXPECT_EQ(data("model.tree_weights"), testing::le_values<float>({1.0f, 1.0f}));
  EXPECT_EQ(native::read(testing::frame_of(s)).tree_weights, m.tree_weights);
}

// One case of the refusal table: a named edit of the sections and the exact error text that must
// follow. An empty message means the edited frame must read.
struct Refusal {
  const char* name;
  std::function<void(std::vector<Section>&)> edit;
  const char* message;  // "" for a file that reads
};

// Replaces a section's bytes. A failing ASSERT_NE returns only from this helper, and the test goes
// on with the section unchanged.
void set(std::vector<Section>& s, std::string_view name, Bytes data) {
  Section* found = testing::find_section(s, name);
  ASSERT_NE(found, nullptr) << name;
  found->data = std::move(data);
}

// Shortens a section by n bytes. Callers pass an n no larger than the section.
void drop_last(std::vector<Section>& s, std::string_view name, std::size_t n) {
  Section* found = testing::find_section(s, name);
  ASSERT_NE(found, nullptr) << name;
  found->data.resize(found->data.size() - n);
}

// The cases in `plain` edit the small categorical model built below and go through native::decode,
// which reads and then validates. The cases in `records` edit the model with every record and go
// through native::read.
TEST(ModelNative, RefusalsOfTheReader) {
  // Edits of a valid two-tree model (three nodes in tree 0) with
  // categorical splits, and of the model with every record.
  const std::vector<Refusal> plain = {
      {"unchanged", [](auto&) {}, ""},
      {"objective missing", [](auto& s) { testing::remove_section(s, "model.objective"); },
       "missing section `model.objective`"},
      {"objective not UTF-8",
       [](auto& s) {
         set(s, "model.objective", {0x72, 0xff});
       },
       "section `model.objective` is not UTF-8"},
      {"num_class of 7 bytes", [](auto& s) { set(s, "model.num_class", Bytes(7, 0)); },
       "section `model.num_class` is not one value"},
      {"unknown gradient", [](auto& s) { set(s, "objective.dist_gradient", testing::text_bytes("sideways")); },
       "unknown `objective.dist_gradient` value `sideways`"},
      {"unknown family",
       [](auto& s) {
         // The plain model's objective is reg:squarederror and writes no distribution section, so
         // this adds one with a family name the reader does not know.
         s.push_back({"objective.distribution", 1, testing::text_bytes("dist:weibull")});
       },
       "unknown `objective.distribution` value `dist:weibull`"},
      {"family of another objective",
       [](auto& s) {
         // Gamma is a known family, but it does not belong to the reg:squarederror objective, so
         // the pairing is refused.
         s.push_back({"objective.distribution", 1, testing::text_bytes("dist:gamma")});
       },
       "objective parameters name distribution Some(Gamma) for objective `reg:squarederror`"},
      {"parameter the objective refuses",
       [](auto& s) {
         set(s, "model.objective", testing::text_bytes("reg:tweedie"));
         set(s, "objective.tweedie_variance_power", testing::le_values<double>({3.0}));
       },
       "invalid objective parameters: invalid parameter `tweedie_variance_power`: must be in [1, 2) (as f32), "
       "got 3"},
      {"node counts not whole", [](auto& s) { drop_last(s, "tree.node_count", 2); },
       "section `tree.node_count` is not a whole number of values"},
      {"node array short", [](auto& s) { drop_last(s, "node.left", 4); },
       "section `node.left` has the wrong length"},
      {"flags short", [](auto& s) { drop_last(s, "node.flags", 1); }, "section `node.flags` has the wrong length"},
      {"flags with bit 2", [](auto& s) { testing::find_section(s, "node.flags")->data[1] = 5; },
       "`node.flags` holds undefined bits 0x04"},
      {"flags with high bits", [](auto& s) { testing::find_section(s, "node.flags")->data[0] = 0xf3; },
       "`node.flags` holds undefined bits 0xf0"},
      {"has_linear of 2", [](auto& s) { testing::find_section(s, "tree.has_linear")->data[1] = 2; },
       "`tree.has_linear` holds 2, not 0 or 1"},
      {"has_linear without linear leaves",
       [](auto& s) { testing::find_section(s, "tree.has_linear")->data[0] = 1; },
       "section `leaf_linear.offsets` has the wrong length"},
      {"one category too many",
       [](auto& s) {
         // Appends one more little-endian category, which makes three values where the per-tree
         // counts add up to two.
         auto& d = testing::find_section(s, "tree.categories")->data;
         d.insert(d.end(), {7, 0, 0, 0});
       },
       "section `tree.categories` has the wrong length"},
      {"one category too few", [](auto& s) { drop_last(s, "tree.categories", 4); },
       "section `tree.categories` has the wrong length"},
      {"leaf vector values of a scalar tree", [](auto& s) { set(s, "tree.leaf_vectors", Bytes(4, 0)); },
       "section `tree.leaf_vectors` has the wrong length"},
      {"linear coefficients without linear leaves", [](auto& s) { set(s, "leaf_linear.coeffs", Bytes(8, 0)); },
       "section `leaf_linear.coeffs` has the wrong length"},
      {"gblinear bias alone",
       [](auto& s) {
         // A bias with no weights section is refused: the bias cannot stand without
         // gblinear.weights.
         s.push_back({"gblinear.bias", 1, testing::le_values<float>({0.5f})});
       },
       "missing section `gblinear.weights`"},
      {"shrinkage intercepts alone",
       [](auto& s) {
         // Likewise, shrinkage.base_score is refused without shrinkage.factors.
         s.push_back({"shrinkage.base_score", 1, testing::le_values<float>({0.5f})});
       },
       "missing section `shrinkage.factors`"},
      {"base score not whole", [](auto& s) { drop_last(s, "model.base_score", 1); },
       "section `model.base_score` is not a whole number of values"},
      {"unknown optional section",
       [](auto& s) {
         // An unknown name with flag 0 is skipped, so the frame reads.
         s.push_back({"later.note", 0, Bytes(3, 1)});
       },
       ""},
      {"unknown required section",
       [](auto& s) {
         // The same kind of name with flag 1 is refused.
         s.push_back({"later.trees", 1, {}});
       },
       "the data needs section `later.trees`, which this version cannot read"},
      {"known section twice", [](auto& s) { s.push_back(s[2]); }, "section `model.base_score` appears twice"},
      {"sections in another order", [](auto& s) { std::reverse(s.begin(), s.end()); }, ""},
      // The reader's result is validated.
      {"tree weights of the wrong count",
       [](auto& s) { set(s, "model.tree_weights", testing::le_values<float>({1.0f})); },
       "tree_weights length does not match trees"},
      {"child out of range",
       [](auto& s) {
         set(s, "node.left", testing::le_values<std::int32_t>({1, -1, -1, -1}));
         set(s, "node.right", testing::le_values<std::int32_t>({9, -1, -1, -1}));
       },
       "tree 0 contains invalid nodes"},
      {"best iteration out of range",
       [](auto& s) {
         // Two single-tree iterations allow only 0 and 1 as best_iteration, so 2 is refused by
         // validation.
         s.push_back({"model.best_iteration", 1, testing::le_values<std::uint64_t>({2})});
       },
       "best_iteration 2 is out of range for 2 iterations"},
  };
  // The same model as in SectionContents, but with the default objective. Its four nodes mean that
  // a right child of 9 is out of range.
  BoostedModel m;
  m.n_features = 3;
  m.base_score = {0.5f};
  tree::RegTree t = tree::RegTree::with_root(0.0f, 4.0f);
  t.expand(0, tree::NodeSplit{2, false, tree::SplitRule{tree::SplitRule::Categories{{1, 3}}}}, -0.5f, 1.0f, 0.25f,
           3.0f);
  m.trees_mut().push_back(t);
  m.trees_mut().push_back(tree::RegTree::with_root(0.125f, 4.0f));
  const std::vector<Section> base = testing::sections_of(m);
  for (const Refusal& r : plain) {
    SCOPED_TRACE(r.name);
    std::vector<Section> s = base;
    r.edit(s);
    // error_of gives the thrown message, or an empty string when native::decode succeeds.
    const std::string got = testing::error_of([&] { native::decode(testing::frame_of(s)); });
    // Each non-empty message in the table omits the common "model format error: " prefix, which is
    // added back here.
    EXPECT_EQ(got, *r.message ? std::string("model format error: ") + r.message : std::string());
  }

  // Records are read before validation, so these are checked on `read`.
  const std::vector<Refusal> records = {
      {"unchanged", [](auto&) {}, ""},
      {"Boulevard without its key", [](auto& s) { testing::remove_section(s, "boulevard.dropout"); },
       "`boulevard.learning_rate` without `boulevard.dropout`"},
      {"Boulevard seed alone",
       [](auto& s) {
         // Removes every Boulevard member except seed and intercept_from_labels. The refusal then
         // names seed as the member left without boulevard.dropout.
         for (auto name : {"boulevard.dropout", "boulevard.learning_rate", "boulevard.subsample",
                           "boulevard.reg_lambda", "boulevard.truncation"}) {
           testing::remove_section(s, name);
         }
       },
       "`boulevard.seed` without `boulevard.dropout`"},
      {"Boulevard flag of 2",
       [](auto& s) { set(s, "boulevard.intercept_from_labels", testing::le_values<std::uint64_t>({2})); },
       "`boulevard.intercept_from_labels` must be 0 or 1, got 2"},
      {"Boulevard member missing", [](auto& s) { testing::remove_section(s, "boulevard.seed"); },
       "missing section `boulevard.seed`"},
      {"Boulevard value of 9 bytes", [](auto& s) { set(s, "boulevard.subsample", Bytes(9, 0)); },
       "section `boulevard.subsample` is not one value"},
      {"EBM without its key", [](auto& s) { testing::remove_section(s, "ebm.term_sizes"); },
       "`ebm.term_features` without `ebm.term_sizes`"},
      {"EBM term features short", [](auto& s) { drop_last(s, "ebm.term_features", 4); },
       "section `ebm.term_features` has the wrong length"},
      {"EBM Boulevard of two values", [](auto& s) { drop_last(s, "ebm.boulevard", 8); },
       "section `ebm.boulevard` has the wrong length"},
      {"EBM means missing", [](auto& s) { testing::remove_section(s, "ebm.term_means"); },
       "missing section `ebm.term_means`"},
      {"linear offsets short", [](auto& s) { drop_last(s, "leaf_linear.offsets", 4); },
       "section `leaf_linear.offsets` has the wrong length"},
      {"linear features long",
       [](auto& s) {
         // One extra 4-byte feature index beyond what the offsets account for.
         auto& d = testing::find_section(s, "leaf_linear.features")->data;
         d.insert(d.end(), {0, 0, 0, 0});
       },
       "section `leaf_linear.features` has the wrong length"},
      {"linear coefficients short", [](auto& s) { drop_last(s, "leaf_linear.coeffs", 8); },
       "section `leaf_linear.coeffs` has the wrong length"},
  };
  // native::read does not validate, so these cases check that the record sections are refused
  // while they are being read.
  const std::vector<Section> full = testing::sections_of(testing::model_with_records());
  for (const Refusal& r : records) {
    SCOPED_TRACE(r.name);
    std::vector<Section> s = full;
    r.edit(s);
    const std::string got = testing::error_of([&] { native::read(testing::frame_of(s)); });
    EXPECT_EQ(got, *r.message ? std::string("model format error: ") + r.message : std::string());
  }
}

// Refusals of the frame itself: trailing bytes, version, header, checksum, the older native form,
// and damaged zstd input.
TEST(ModelNative, FrameRefusals) {
  const BoostedModel m = testing::random_model(41, testing::ModelShape{});
  const std::vector<Section> s = testing::sections_of(m);
  Bytes flipped = testing::frame_of(s);
  // Flips one bit in the middle of the frame. The sections are untouched in meaning, but the
  // checksum no longer matches.
  flipped[flipped.size() / 2] ^= 0x10;
  // A short prefix that the reader recognizes as the older native form. It gives the same hint raw
  // and compressed with zstd.
  Bytes legacy = {'K', 'T', 'W', 0, 9, 9, 9};
  const std::string hint =
      "model format error: a native model from velmarind 0.1.x, which 0.2.0 and later cannot read (export it "
      "with 0.1.1's `save_xgboost_json` and load that)";
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {testing::frame_of(s, {0}), "model format error: 1 unexpected bytes after the last section"},
      {testing::frame_of(s, {}, NATIVE_CONTAINER.magic, 2),
       "model format error: unsupported native model version 2"},
      {testing::frame_of(s, {}, magic_of('V', 'L', 'M', 'X')), "model format error: invalid native model header"},
      {flipped, "model format error: native model checksum mismatch"},
      {legacy, hint},
      {testing::zstd_compress(legacy), hint},
      {Bytes{0x28, 0xB5, 0x2F, 0xFD, 0, 0}, ""},  // damaged zstd: the decompressor's text
  };
  for (const auto& [bytes, message] : cases) {
    // Named capture: clang 14 cannot capture a structured binding.
    const std::string got = testing::error_of([&bytes = bytes] { native::read(bytes); });
    // The decompressor's own text can vary, so only the prefix is checked for the damaged zstd
    // case.
    if (message.empty()) {
      EXPECT_EQ(got.rfind("model format error: zstd: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, message);
    }
  }
  // Sealed and raw frames read alike.
  EXPECT_EQ(raw_frame(native::decode(testing::frame_of(s))), raw_frame(m));
  EXPECT_EQ(raw_frame(native::decode(testing::zstd_compress(testing::frame_of(s)))), raw_frame(m));
}

// write_models stores the frames back to back in one blob, with one length per model. The first
// length equals the raw frame size, so each stored model is an unsealed frame.
TEST(ModelNative, ModelsStoredInsideAnotherContainer) {
  std::vector<BoostedModel> models;
  for (std::uint64_t seed : {51, 52, 53}) models.push_back(testing::random_model(seed, testing::ModelShape{}));
  const container::StoredModels stored = container::write_models(models);
  ASSERT_EQ(stored.lengths.size(), 3u);
  EXPECT_EQ(stored.lengths[0], raw_frame(models[0]).size());
  const std::vector<BoostedModel> back =
      container::read_models(stored.lengths, stored.blob, "f.lengths", "f.models");
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(raw_frame(back[i]), raw_frame(models[i]));
  // No lengths and no blob read as no models.
  EXPECT_TRUE(container::read_models({}, {}, "f.lengths", "f.models").empty());

  // Dropping the last length leaves that model's bytes unclaimed at the end of the blob.
  std::vector<std::uint64_t> short_lengths = stored.lengths;
  short_lengths.pop_back();
  std::vector<std::uint64_t> long_lengths = stored.lengths;
  // Lengthening model 1 by one byte pulls in a byte of model 2, and the reader reports this as a
  // checksum mismatch.
  long_lengths[1] += 1;
  // A single length of 2^64 - 1 exceeds any blob, so it is out of range.
  std::vector<std::uint64_t> huge = {~std::uint64_t{0}};
  Bytes corrupted = stored.blob;
  // Flips a bit 20 bytes into model 1's frame.
  corrupted[stored.lengths[0] + 20] ^= 1;
  EXPECT_EQ(testing::error_of([&] { container::read_models(short_lengths, stored.blob, "f.lengths", "f.models"); }),
            "model format error: section `f.models` has bytes past its models");
  EXPECT_EQ(testing::error_of([&] { container::read_models(huge, stored.blob, "f.lengths", "f.models"); }),
            "model format error: section `f.lengths` is out of range");
  EXPECT_EQ(testing::error_of([&] { container::read_models(long_lengths, stored.blob, "f.lengths", "f.models"); }),
            "model format error: native model checksum mismatch");
  EXPECT_EQ(testing::error_of([&] { container::read_models(stored.lengths, corrupted, "f.lengths", "f.models"); }),
            "model format error: native model checksum mismatch");
}

}  // namespace
}  // namespace velmarind::model
