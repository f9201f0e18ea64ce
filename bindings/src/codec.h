// Byte-format selectors: Python format names to format values; and the
// text form of a generative method.
#pragma once

#include <string>
#include <string_view>

#include "diffusion/io.h"
#include "diffusion/method.h"
#include "model/format.h"
#include "py.h"
#include "released.h"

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

// The body of a generative model's static `decode(data, format)`: the
// model `Model::decode` reads on the pool.
template <class Model>
Model decode_generative(PyObject* args, PyObject* kwargs) {
  auto a = parse_arguments("decode", args, kwargs, {"data", "format"}, 2);
  PyObject* data = convert_argument("data", [&] {
    if (!PyBytes_Check(a[0])) raise_cannot_convert(a[0], "PyBytes");
    return a[0];
  });
  const std::string name = convert_argument("format", [&] { return to_utf8(a[1]); });
  const model::ByteView bytes = bytes_argument(data);
  const velmarind::diffusion::DiffusionFormat format = generative_format_of(name, bytes);
  // The argument tuple keeps `data` alive while the lock is released.
  return on_pool([&] { return Model::decode(bytes, format); });
}

// The body of a generative model's `encode($self, format)`.
template <class Model>
Ref encode_generative(const Model& model, PyObject* args, PyObject* kwargs) {
  auto a = parse_arguments("encode", args, kwargs, {"format"}, 1);
  const std::string name = convert_argument("format", [&] { return to_utf8(a[0]); });
  const velmarind::diffusion::DiffusionFormat format = generative_format_named(name);
  return to_bytes(on_pool([&] { return model.encode(format); }));
}

// A generative method as compact JSON text (a new str); a writer failure
// raises VelmarindError "cannot describe the {label}: {error}".
Ref to_json(const velmarind::diffusion::Method& method, const char* label);

}  // namespace velmarind::bindings::codec
