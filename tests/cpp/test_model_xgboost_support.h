// Helpers of the XGBoost exchange tests: small documents written as JSON
// text, edits of a document by path, and the error text of a call.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace velmarind::model::xgboost::testing {

// The display text of the VelmarindError that `fn` throws ("" when none).
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const VelmarindError& e) {
    return e.what();
  }
  return "";
}

// The member at `path` (object keys), created as null when absent.
inline json::Value& at(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* cur = &v;
  for (std::string_view key : path) {
    if (cur->find(key) == nullptr) cur->set(std::string(key), json::Value());
    cur = cur->find(key);
  }
  return *cur;
}

// Removes the member at `path` when present.
inline void erase(json::Value& v, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys(path);
  json::Value* cur = &v;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    cur = cur->find(keys[i]);
    if (cur == nullptr) return;
  }
  if (!cur->is_object()) return;
  json::Object& members = cur->as_object();
  std::erase_if(members, [&](const json::Member& m) { return m.first == keys.back(); });
}

// A stump on feature 1 at 0.5 (leaves -1 and 2), missing values going left.
constexpr std::string_view STUMP = R"({
  "base_weights": [0, -1, 2], "categories": [], "categories_nodes": [], "categories_segments": [],
  "categories_sizes": [], "default_left": [1, 0, 0], "id": 0, "left_children": [1, -1, -1],
  "loss_changes": [3, 0, 0], "parents": [2147483647, 0, 0], "right_children": [2, -1, -1],
  "split_conditions": [0.5, -1, 2], "split_indices": [1, 0, 0], "split_type": [0, 0, 0],
  "sum_hessian": [4, 1, 3],
  "tree_param": {"num_deleted": "0", "num_feature": "2", "num_nodes": "3", "size_leaf_vector": "0"}})";

// A one-node tree with leaf value `v`.
inline json::Value leaf_tree(double v) {
  json::Value t = json::parse(R"({"left_children": [-1], "right_children": [-1], "split_indices": [0],
    "default_left": [1], "tree_param": {"size_leaf_vector": "0"}})");
  t.set("split_conditions", json::Value::from_array({json::Value::from_f64(v)}));
  return t;
}

// A whole learner document of one squared-error stump over two features.
inline json::Value stump_document() {
  json::Value d = json::parse(R"({
    "learner": {
      "attributes": {}, "feature_names": [], "feature_types": [],
      "gradient_booster": {"name": "gbtree", "model": {
        "gbtree_model_param": {"num_parallel_tree": "1", "num_trees": "1"},
        "iteration_indptr": [0, 1], "tree_info": [0], "trees": []}},
      "learner_model_param": {"base_score": "[0.5]", "boost_from_average": "0", "num_class": "0",
                              "num_feature": "2", "num_target": "1"},
      "objective": {"name": "reg:squarederror", "reg_loss_param": {"scale_pos_weight": "1"}}},
    "version": [3, 4, 2]})");
  at(d, {"learner", "gradient_booster", "model", "trees"}) = json::Value::from_array({json::parse(STUMP)});
  return d;
}

// The array of the integers `values`.
inline json::Value ints(std::initializer_list<long long> values) {
  json::Array a;
  for (long long v : values) a.push_back(json::Value::from_i64(v));
  return json::Value::from_array(std::move(a));
}

// The numbers of an array, each as the nearest f32.
inline std::vector<float> float_values(const json::Value& array) {
  std::vector<float> out;
  for (const json::Value& v : array.as_array()) out.push_back(v.number_as_f32());
  return out;
}

}  // namespace velmarind::model::xgboost::testing
