// Mutations of valid learner documents, in the value tree and in the bytes
// of both forms: reading never crashes, and either gives a model that
// passed validation (which then predicts and exports) or fails with a
// model-format (or, for JSON text, a JSON) error.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "model/boosted_model.h"
#include "model/xgboost/document.h"
#include "model/xgboost/exchange.h"
#include "test_model_support.h"
#include "test_model_xgboost_support.h"

namespace velmarind::model::xgboost {
namespace {

namespace mt = ::velmarind::model::testing;

// The shape `s` is reused, so each later model keeps the earlier settings it does not change. The
// second model has 3 outputs and 2 parallel trees per round, and the third uses leaf vectors of
// size 3.
std::vector<BoostedModel> seed_models() {
  std::vector<BoostedModel> out;
  mt::ModelShape s;
  s.rounds = 2;
  s.tree.max_depth = 3;
  s.tree.categorical = 0.4;
  s.weighted = false;
  out.push_back(mt::random_model(1, s));
  s.n_outputs = 3;
  s.num_parallel_tree = 2;
  s.weighted = true;
  out.push_back(mt::random_model(2, s));
  s.tree.leaf_vector = 3;
  s.num_parallel_tree = 1;
  s.weighted = false;
  out.push_back(mt::random_model(3, s));
  return out;
}

// Four seeds result: the value trees of the three random models, then the hand-written stump
// document.
std::vector<json::Value> seed_documents() {
  std::vector<json::Value> out;
  for (const BoostedModel& m : seed_models()) out.push_back(document::model_to_value(m));
  out.push_back(testing::stump_document());
  return out;
}

// Every value of the tree, parents before children.
std::vector<json::Value*> all_values(json::Value& root) {
  // The vector grows while it is walked, which gives breadth-first order. The pointers stay valid
  // only until the tree is edited.
  std::vector<json::Value*> out{&root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    json::Value& v = *out[i];
    if (v.is_array()) {
      for (json::Value& e : v.as_array()) out.push_back(&e);
    } else if (v.is_object()) {
      for (json::Member& m : v.as_object()) out.push_back(&m.second);
    }
  }
  return out;
}

// NaN and negative infinity have no JSON text form, so they are built directly as the two picks
// past the palette.
json::Value replacement(std::mt19937_64& rng) {
  static const char* const palette[] = {
      "null",
      "true",
      "false",
      "-1",
      "0",
      "1",
      "2",
      "3",
      "2147483648",
      "4294967296",
      "9223372036854775808",
      "18446744073709551615",
      "1e300",
      "-0.5",
      "0.5",
      "\"abc\"",
      "\"3\"",
      "\"-1\"",
      "\"[0.5]\"",
      "\"1e400\"",
      "\"nan\"",
      "[]",
      "{}",
      "[1, 2, 3]",
      "[-1]",
      "[0.5, \"x\"]",
      "{\"a\": 1}",
      "\"gbtree\"",
      "\"multi:softprob\"",
      "\"reg:somethingelse\"",
  };
  constexpr std::size_t n = sizeof(palette) / sizeof(palette[0]);
  const std::size_t pick = rng() % (n + 2);
  if (pick == n) return json::Value::from_f64(std::numeric_limits<double>::quiet_NaN());
  if (pick == n + 1) return json::Value::from_f64(-std::numeric_limits<double>::infinity());
  return json::parse(palette[pick]);
}

void mutate_tree(json::Value& doc, std::mt19937_64& rng) {
  // Each document gets one to three edits.
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    // The list is rebuilt each round because an earlier edit may have freed or moved the values it
    // pointed to.
    std::vector<json::Value*> values = all_values(doc);
    json::Value& v = *values[rng() % values.size()];
    // Cases 0 and 1 both replace the value, so replacement has a 2 in 6 chance. The root itself
    // can be picked and replaced.
    switch (rng() % 6) {
      case 0:
      case 1: v = replacement(rng); break;
      case 2:  // drop a member or an element
        if (v.is_object() && !v.as_object().empty()) {
          auto& members = v.as_object();
          members.erase(members.begin() + static_cast<std::ptrdiff_t>(rng() % members.size()));
        } else if (v.is_array() && !v.as_array().empty()) {
          auto& items = v.as_array();
          items.erase(items.begin() + static_cast<std::ptrdiff_t>(rng() % items.size()));
        }
        break;
      case 3:  // repeat an element
        if (v.is_array() && !v.as_array().empty()) {
          auto& items = v.as_array();
          // The element is copied before the insert, because inserting may reallocate the array
          // and leave a reference dangling.
          const json::Value copy = items[rng() % items.size()];
          items.insert(items.begin() + static_cast<std::ptrdiff_t>(rng() % (items.size() + 1)), copy);
        }
        break;
      case 4:  // swap two elements
        if (v.is_array() && v.as_array().size() >= 2) {
          auto& items = v.as_array();
          // Both indices may be equal, and then the swap changes nothing.
          std::swap(items[rng() % items.size()], items[rng() % items.size()]);
        }
        break;
      default:  // add a member
        // There are only three possible names, so a second add on the same object may reuse a
        // name.
        if (v.is_object()) v.set("extra" + std::to_string(rng() % 3), replacement(rng));
        break;
    }
  }
}

Bytes mutate_bytes(const Bytes& seed, std::mt19937_64& rng) {
  static constexpr std::string_view interesting = "ZTFiUIlLCdDHSN[]{}$#\x00\x01\x7f\x80\xff\"-0e.,:";
  Bytes d = seed;
  // One to four edits are made; a truncation can empty the bytes, and the loop then stops.
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    if (d.empty()) break;
    const std::size_t at = rng() % d.size();
    switch (rng() % 5) {
      case 0: d[at] = static_cast<std::uint8_t>(rng()); break;
      // The written byte is drawn from a set of characters that are UBJSON type markers or JSON
      // punctuation.
      case 1: d[at] = static_cast<std::uint8_t>(interesting[rng() % interesting.size()]); break;
      case 2: d[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 3: d.erase(d.begin() + static_cast<std::ptrdiff_t>(at)); break;
      // `at` is below the size, so truncation always shortens the input and can empty it.
      default: d.resize(at); break;
    }
  }
  return d;
}

// Uses a model that reading accepted the way a caller would.
void exercise(const BoostedModel& m) {
  // Prediction runs only for at most 64 features. Three random rows must give exactly 3 *
  // n_outputs margins.
  if (m.n_features <= 64) {
    const std::vector<float> rows = mt::random_values(9, 3, m.n_features);
    const auto p = m.margins_of(Rows::dense(rows, m.n_features), Iterations::model_default());
    EXPECT_EQ(p.values.size(), 3 * m.n_outputs);
  }
  // A model that reading accepted may still fail to export, but only with a model-format error.
  try {
    (void)document::model_to_value(m);
  } catch (const VelmarindError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ModelFormat) << e.what();
  }
}

// One read; returns whether it gave a model.
template <class Read>
bool check(Read&& read, bool json_text) {
  try {
    const BoostedModel m = read();
    exercise(m);
    return true;
  } catch (const VelmarindError& e) {
    // JSON errors are accepted only when the input was JSON text.
    const bool expected_kind = e.kind() == ErrorKind::ModelFormat || (json_text && e.kind() == ErrorKind::Json);
    EXPECT_TRUE(expected_kind) << e.what();
    return false;
  }
}

struct Outcomes {
  std::size_t loaded = 0;
  std::size_t runs = 0;
};

TEST(ModelXgboostFuzz, MutatedValueTrees) {
  std::mt19937_64 rng(11);
  const std::vector<json::Value> seeds = seed_documents();
  Outcomes o;
  // The loop stops early once any expectation has failed. Seeds are taken in turn, and `doc` is a
  // copy, so the seeds stay unedited.
  for (; o.runs < 4000 && !::testing::Test::HasFailure(); ++o.runs) {
    json::Value doc = seeds[o.runs % seeds.size()];
    mutate_tree(doc, rng);
    o.loaded += check([&] { return document::model_from_value(doc); }, false) ? 1 : 0;
  }
  // Both outcomes occur: mutations reach past the first checks.
  EXPECT_GT(o.loaded, 0u);
  // At least one mutation must be rejected as well as at least one accepted.
  EXPECT_LT(o.loaded, o.runs);
}

TEST(ModelXgboostFuzz, MutatedBytes) {
  std::mt19937_64 rng(12);
  std::vector<Bytes> ubjson, text;
  // Byte seeds come from the random models only, not from the stump document.
  for (const BoostedModel& m : seed_models()) {
    ubjson.push_back(export_xgboost_ubjson(m));
    text.push_back(export_xgboost_json(m));
  }
  Outcomes u, t;
  for (; u.runs < 3000 && !::testing::Test::HasFailure(); ++u.runs) {
    const Bytes input = mutate_bytes(ubjson[u.runs % ubjson.size()], rng);
    u.loaded += check([&] { return import_xgboost_ubjson(input); }, false) ? 1 : 0;
  }
  for (; t.runs < 1500 && !::testing::Test::HasFailure(); ++t.runs) {
    const Bytes input = mutate_bytes(text[t.runs % text.size()], rng);
    t.loaded += check([&] { return import_xgboost_json(input); }, true) ? 1 : 0;
  }
  EXPECT_GT(u.loaded, 0u);
  EXPECT_LT(u.loaded, u.runs);
  EXPECT_GT(t.loaded, 0u);
  EXPECT_LT(t.loaded, t.runs);
}

}  // namespace
}  // namespace velmarind::model::xgboost
