// Model files written by earlier XGBoost releases (tests/python/
// xgboost_fixtures, made by the script there): each loads and predicts
// XGBoost's raw margins bit for bit and its transformed predictions within
// 1e-6, and survives a trip through our own exports.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "model/boosted_model.h"
#include "model/xgboost/exchange.h"
#include "test_model_support.h"
#include "test_fixtures.h"

namespace velmarind::model::xgboost {
namespace {

namespace mt = ::velmarind::model::testing;

// The test skips itself when no manifest.json is found under this directory, so a checkout without
// the fixtures still passes.
const std::filesystem::path FIXTURES = velmarind::testing::xgboost_fixtures();

// Transformed predictions may differ from XGBoost's in their last bits.
constexpr float TOLERANCE = 1e-6f;

// A path that cannot be opened gives an empty stream, so the result is empty rather than an
// exception; the ASSERT_FALSE on the bytes catches that case.
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A JSON null marks a missing value and becomes mt::QNAN; every other element is taken as the
// nearest f32.
std::vector<float> floats(const json::Value& array) {
  std::vector<float> out;
  for (const json::Value& v : array.as_array()) out.push_back(v.is_null() ? mt::QNAN : v.number_as_f32());
  return out;
}

// Any format string other than "xgboost-json" is read as UBJSON.
BoostedModel load(const Bytes& bytes, const std::string& format) {
  return format == "xgboost-json" ? import_xgboost_json(bytes) : import_xgboost_ubjson(bytes);
}

TEST(ModelXgboostFixtures, OlderReleasesPredictAsXgboostDoes) {
  if (!std::filesystem::exists(FIXTURES / "manifest.json")) GTEST_SKIP() << "no fixtures at " << FIXTURES;
  const Bytes manifest_bytes = read_file(FIXTURES / "manifest.json");
  const json::Value manifest =
      json::parse(std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()));
  std::size_t loaded = 0;
  // Each manifest entry names one model file, its format, the feature count, some input rows and
  // XGBoost's own margins and predictions for them.
  for (const json::Value& entry : manifest.as_array()) {
    const std::string file = entry.find("file")->as_string();
    const std::string format = entry.find("format")->as_string();
    SCOPED_TRACE(file + " (XGBoost " + entry.find("xgboost")->as_string() + ")");
    const Bytes bytes = read_file(FIXTURES / file);
    ASSERT_FALSE(bytes.empty());
    const BoostedModel m = load(bytes, format);
    ++loaded;
    const std::size_t n_features = entry.find("n_features")->as_u64();
    // Rows are flattened row-major, n_features values each: two rows of three features give six
    // floats.
    std::vector<float> rows;
    for (const json::Value& row : entry.find("rows")->as_array()) {
      const std::vector<float> r = floats(row);
      rows.insert(rows.end(), r.begin(), r.end());
    }
    const std::vector<float> margins =
        m.margins_of(Rows::dense(rows, n_features), Iterations::model_default()).values;
    // Margins must match XGBoost exactly, NaN payloads and signed zeros included, so same_bits is
    // used rather than a tolerance.
    EXPECT_TRUE(mt::same_bits(margins, floats(*entry.find("margins"))));

    const std::vector<float> expected = floats(*entry.find("predictions"));
    std::vector<float> predictions(margins.size());
    m.transform_margins_into(margins, predictions);
    // Only the first expected.size() transformed values are compared against XGBoost's.
    predictions.resize(expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(predictions[i], expected[i], TOLERANCE) << i;
    }

    // Each model is exported in both forms and read back, and both copies must give margins
    // bit-identical to the fixture load.
    for (const BoostedModel& again :
         {import_xgboost_json(export_xgboost_json(m)), import_xgboost_ubjson(export_xgboost_ubjson(m))}) {
      EXPECT_TRUE(mt::same_bits(again.margins_of(Rows::dense(rows, n_features), Iterations::model_default()).values,
                                margins));
    }
  }
  // The loop must have read at least 16 entries, so a shrunken or empty manifest fails instead of
  // passing vacuously.
  EXPECT_GE(loaded, 16u);
}

}  // namespace
}  // namespace velmarind::model::xgboost
