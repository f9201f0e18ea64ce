// Byte-format selectors: Python format names to format values; and the
// text form of a generative method.
#pragma once

#include <string_view>

#include "diffusion/method.h"
#include "model/format.h"
#include "py.h"

namespace velmarind::bindings::codec {

// Exact, case-sensitive; any other name raises ValueError.
model::ModelFormat model_format_named(std::string_view name);

// A generative method as compact JSON text (a new str); a writer failure
// raises VelmarindError "cannot describe the {label}: {error}".
Ref to_json(const velmarind::diffusion::Method& method, const char* label);

}  // namespace velmarind::bindings::codec
