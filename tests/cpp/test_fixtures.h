// The repository's fixture files, found from the source tree's path that
// the build passes in (generated test_source_dir.h), so that a test finds
// them whatever directory it runs in.
#pragma once

#include <filesystem>

#include "test_source_dir.h"

namespace velmarind::testing {

// tests/python/xgboost_fixtures: models, predictions and gradients that
// XGBoost wrote.
inline std::filesystem::path xgboost_fixtures() {
  return std::filesystem::path(VELMARIND_SOURCE_DIR) / "tests" / "python" / "xgboost_fixtures";
}

}  // namespace velmarind::testing
