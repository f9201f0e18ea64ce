/*
 * Recognises a model buffer's format from its leading bytes and routes encoding and decoding to
 * each format's reader or writer. `detect_format` is a noexcept sniff a caller can run before
 * `decode`. `encode` and `decode` are switches over the model formats, and LightGBM text is
 * accepted only on the decoding side. XGBoost JSON and LightGBM text are checked for UTF-8 before
 * their parser runs, so an encoding fault is reported with the format's name.
 */
#include "model/codec.h"

#include <algorithm>
#include <string_view>

#include "error/error.h"
#include "error/invariant.h"
#include "model/container.h"
#include "model/lightgbm/import.h"
#include "model/native.h"
#include "model/native_json.h"
#include "model/xgboost/exchange.h"

namespace velmarind::model {

namespace {

// JSON whitespace plus form feed; skipped both before the first token and after the opening brace.
bool is_space(std::uint8_t b) noexcept { return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r'; }

bool is_ubjson_marker(std::uint8_t b) noexcept {
  return b == 'I' || b == 'L' || b == 'N' || b == 'U' || b == 'i' || b == 'l' || b == '#' || b == '$';
}

// Scans the whole buffer, not just the top level, so a quoted "learner" anywhere in the text makes
// it count as XGBoost JSON.
bool holds_learner_key(ByteView bytes) {
  static constexpr std::string_view needle = "\"learner\"";
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Formats read as text must be UTF-8 first.
void require_utf8(ByteView bytes, ModelFormat format) {
  if (std::optional<std::string> fault = utf8_fault(bytes)) {
    throw model_format(cat({format_debug_name(format), " model is not UTF-8: ", *fault}));
  }
}

}  // namespace

std::optional<ModelFormat> detect_format(ByteView bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  // The binary magics are tested at offset 0 before any whitespace is skipped, so a binary buffer
  // never reaches the text checks.
  if (bytes.size() >= 4) {
    const std::uint32_t magic = le::get<std::uint32_t>(bytes.data());
    if (magic == container::ZSTD_MAGIC || magic == NATIVE_CONTAINER.magic || magic == LEGACY_NATIVE_MAGIC) {
      return ModelFormat::Binary;
    }
  }
  std::size_t i = 0;
  while (i < bytes.size() && is_space(bytes[i])) ++i;
  if (i == bytes.size()) return std::nullopt;
  if (bytes.size() - i >= 5 && bytes[i] == 't' && bytes[i + 1] == 'r' && bytes[i + 2] == 'e' &&
      bytes[i + 3] == 'e' && (bytes[i + 4] == '\n' || bytes[i + 4] == '\r')) {
    return ModelFormat::Lightgbm;
  }
  // A brace that ends the buffer is rejected here, so after the increment below bytes[i] is always
  // in range.
  if (bytes[i] != '{' || i + 1 == bytes.size()) return std::nullopt;
  ++i;
  // The marker must follow the brace directly; with a space between them the byte fails the
  // quote-or-brace test below and detection yields none.
  if (is_ubjson_marker(bytes[i])) return ModelFormat::XgboostUbjson;
  while (i < bytes.size() && is_space(bytes[i])) ++i;
  if (i == bytes.size()) return std::nullopt;
  // Example: "{}" is native JSON, while a document holding "learner" as a key or value is XGBoost
  // JSON.
  if (bytes[i] == '"' || bytes[i] == '}') {
    return holds_learner_key(bytes) ? ModelFormat::XgboostJson : ModelFormat::Json;
  }
  return std::nullopt;
}

Bytes encode(const BoostedModel& model, ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary: return native::encode(model);
    case ModelFormat::Json: {
      const std::string text = native_json::to_document(model);
      return Bytes(text.begin(), text.end());
    }
    case ModelFormat::XgboostJson: return xgboost::export_xgboost_json(model);
    case ModelFormat::XgboostUbjson: return xgboost::export_xgboost_ubjson(model);
    case ModelFormat::Lightgbm:
      throw invalid_parameter("format",
                              "LightGBM text is an import-only format: LightGBM models load, but do not save");
  }
  // Reached only if `format` holds a value outside the enumerators.
  invariant_failed(__FILE__, __LINE__, "a model format has no codec");
}

BoostedModel decode(ByteView bytes, ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary: return native::decode(bytes);
    case ModelFormat::Json: return native_json::decode(bytes);
    case ModelFormat::XgboostJson: require_utf8(bytes, format); return xgboost::import_xgboost_json(bytes);
    case ModelFormat::XgboostUbjson: return xgboost::import_xgboost_ubjson(bytes);
    case ModelFormat::Lightgbm:
      require_utf8(bytes, format);
      return lightgbm::import_lightgbm_text(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  invariant_failed(__FILE__, __LINE__, "a model format has no codec");
}

}  // namespace velmarind::model
