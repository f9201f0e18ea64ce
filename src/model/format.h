// The model byte formats by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmarind::model {

enum class ModelFormat : std::uint8_t {
  Binary,         // the native checksummed, compressed form
  Json,           // the native JSON form
  XgboostJson,    // XGBoost learner document, JSON text
  XgboostUbjson,  // XGBoost learner document, UBJSON
  Lightgbm,       // LightGBM text model, load only
};

inline constexpr ModelFormat ALL_MODEL_FORMATS[] = {ModelFormat::Binary, ModelFormat::Json,
                                                    ModelFormat::XgboostJson, ModelFormat::XgboostUbjson,
                                                    ModelFormat::Lightgbm};

// The name callers give: "binary", "json", "xgboost-json", "xgboost-ubjson",
// "lightgbm".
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

// The name messages show: "Binary", "Json", "XgboostJson", "XgboostUbjson",
// "LightgbmText".
constexpr std::string_view format_debug_name(ModelFormat f) noexcept {
  switch (f) {
    case ModelFormat::Binary: return "Binary";
    case ModelFormat::Json: return "Json";
    case ModelFormat::XgboostJson: return "XgboostJson";
    case ModelFormat::XgboostUbjson: return "XgboostUbjson";
    case ModelFormat::Lightgbm: return "LightgbmText";
  }
  return "Binary";
}

// The format a caller names; none for any other text.
constexpr std::optional<ModelFormat> format_named(std::string_view name) noexcept {
  for (ModelFormat f : ALL_MODEL_FORMATS) {
    if (format_name(f) == name) return f;
  }
  return std::nullopt;
}

}  // namespace velmarind::model
