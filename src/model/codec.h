// A model's bytes in every format: recognising the format of a buffer,
// writing a model in a chosen format, and the one decoding table that every
// loader uses.
//
// Detection looks at the first bytes only (and, for JSON text, at whether
// the quoted word "learner" occurs anywhere): the zstd magic, the native
// magic and the legacy native magic at offset 0 mean the binary form; after
// leading whitespace, "tree" and a line break mean LightGBM text; an opening
// brace followed directly by a UBJSON type marker means an XGBoost UBJSON
// document; an opening brace followed (after whitespace) by a quote or a
// closing brace means JSON text, an XGBoost document when it holds the
// quoted word "learner", else the native JSON form.
//
// Formats whose reader or writer this build does not have yet fail with
// VelmarindError::InvalidParameter for `format`: "`{}` is not available in
// this build yet" (the format's name).
#pragma once

#include <optional>
#include <string>

#include "model/boosted_model.h"
#include "model/format.h"
#include "model/sections.h"

namespace velmarind::model {

// The format of `bytes`, or none. Never fails.
std::optional<ModelFormat> detect_format(ByteView bytes) noexcept;

// `model` in `format`. LightGBM text is import-only: VelmarindError::
// InvalidParameter for `format`.
Bytes encode(const BoostedModel& model, ModelFormat format);

// The checked model of `bytes` read as `format`. Formats read as text fail
// first with "{} model is not UTF-8: {}" (the format's debug name, then the
// first invalid sequence).
BoostedModel decode(ByteView bytes, ModelFormat format);

}  // namespace velmarind::model
