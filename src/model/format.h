// The model byte formats by name.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmarind::model {

enum class ModelFormat : std::uint8_t {
  Binary,         // the native checksummed, compressed form
  Json,           // the native JSON form
  XgboostJson,    // XGBoost learner document, JSON text
  XgboostUbjson,  // XGBoost learner document, UBJSON
  Lightgbm,       // LightGBM text model, load only
};

constexpr std::string_view format_name(ModelFormat f) noexcept {
  switch (f) {
    case ModelFormat::Binary: return "binary";
    case ModelFormat::Json: return "json";
    case ModelFormat::XgboostJson: return "xgboost-json";
    case ModelFormat::XgboostUbjson: return "xgboost-ubjson";
    case ModelFormat::Lightgbm: return "lightgbm";
  }
  return "binary";
}

}  // namespace velmarind::model
