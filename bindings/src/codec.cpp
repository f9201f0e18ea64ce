#include "codec.h"

#include <string>

#include "diffusion/method_json.h"
#include "errors.h"
#include "text/number.h"

namespace velmarind::bindings::codec {

model::ModelFormat model_format_named(std::string_view name) {
  using model::ModelFormat;
  for (ModelFormat f : {ModelFormat::Binary, ModelFormat::Json, ModelFormat::XgboostJson,
                        ModelFormat::XgboostUbjson, ModelFormat::Lightgbm}) {
    if (name == model::format_name(f)) return f;
  }
  raise_value_error("unknown model format " + text::quoted(name) +
                    "; expected \"binary\", \"json\", \"xgboost-json\", \"xgboost-ubjson\" or "
                    "(to load) \"lightgbm\"");
}

Ref to_json(const velmarind::diffusion::Method& method, const char* label) {
  std::string text;
  try {
    text = velmarind::diffusion::method_to_json(method);
  } catch (const VelmarindError& e) {
    errors::refuse(std::string("cannot describe the ") + label + ": " + e.display());
  }
  return from_utf8(text);
}

}  // namespace velmarind::bindings::codec
