// Byte-format selectors: Python format names to format values.
#pragma once

#include <string_view>

#include "model/format.h"

namespace velmarind::bindings::codec {

// Exact, case-sensitive; any other name raises ValueError.
model::ModelFormat model_format_named(std::string_view name);

}  // namespace velmarind::bindings::codec
