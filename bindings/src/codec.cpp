#include "codec.h"

#include "py.h"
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

}  // namespace velmarind::bindings::codec
