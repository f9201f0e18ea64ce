// Byte-format selectors: Python format names to format values; and the
// text form of a generative method.
#pragma once

#include <string_view>

#include "diffusion/io.h"
#include "diffusion/method.h"
#include "model/format.h"
#include "py.h"

namespace velmarind::bindings::codec {

// Exact, case-sensitive; any other name raises ValueError.
model::ModelFormat model_format_named(std::string_view name);

// "binary" or "json" for the generative models; any other name, "auto"
// included, raises ValueError.
velmarind::diffusion::DiffusionFormat generative_format_named(std::string_view name);

// The format `decode` of a generative model reads: `name`, or for "auto"
// the format detected from `bytes` (ModelFormatError when none matches).
velmarind::diffusion::DiffusionFormat generative_format_of(std::string_view name, model::ByteView bytes);

// The buffer of the `data` argument of a decode method, which must be
// `bytes` (or a subclass); the argument keeps it alive.
model::ByteView bytes_argument(PyObject* data);

// A new `bytes` object holding a copy of `bytes`.
Ref to_bytes(const model::Bytes& bytes);

// A generative method as compact JSON text (a new str); a writer failure
// raises VelmarindError "cannot describe the {label}: {error}".
Ref to_json(const velmarind::diffusion::Method& method, const char* label);

}  // namespace velmarind::bindings::codec
