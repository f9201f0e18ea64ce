// Shared helpers of the configuration tests.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/params.h"
#include "config/xgboost/parse.h"
#include "error/error.h"
#include "json/reader.h"

namespace velmarind::testing {

// The display text of the VelmarindError `body` throws; a failure when it
// throws nothing.
inline std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const VelmarindError& e) {
    return e.display();
  }
  ADD_FAILURE() << "no error was thrown";
  return "<no error>";
}

inline ErrorKind error_kind(const std::function<void()>& body) {
  try {
    body();
  } catch (const VelmarindError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error was thrown";
  return ErrorKind::Io;
}

// A validated configuration from a flat mapping written as JSON text.
inline config::TrainingParams params_from(const std::string& json_text) {
  return config::xgboost::params_from_flat_map(json::parse(json_text));
}

// The configuration built from canonical keys, without `validate`.
inline config::TrainingParams built_from(const std::string& json_text) {
  return config::xgboost::flat_from("params", json::parse(json_text)).into_params();
}

}  // namespace velmarind::testing
