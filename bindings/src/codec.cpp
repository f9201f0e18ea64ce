/*
 * Turns the Python-side format names and byte arguments of the encode and decode methods into
 * library values, and library results back into Python objects. Format names are matched against
 * the library's own names, and a generative "auto" name falls back to detecting the format from
 * the bytes. Failures leave as Python errors: ValueError for an unknown name, the package's
 * ModelFormatError when detection matches nothing, and a labelled refusal carrying the writer's
 * message for JSON.
 */
#include "codec.h"

#include <optional>
#include <string>

#include "diffusion/method_json.h"
#include "errors.h"
#include "text/number.h"

namespace velmarind::bindings::codec {

// Compares `name` with each format's library name in turn, so the accepted spellings are exactly
// what `format_name` returns and the match is case-sensitive.
model::ModelFormat model_format_named(std::string_view name) {
  using model::ModelFormat;
  for (ModelFormat f : {ModelFormat::Binary, ModelFormat::Json, ModelFormat::XgboostJson,
                        ModelFormat::XgboostUbjson, ModelFormat::Lightgbm}) {
    if (name == model::format_name(f)) return f;
  }
  // Reached only when no format matched; the message quotes the rejected name and lists the
  // accepted ones.
  raise_value_error("unknown model format " + text::quoted(name) +
                    "; expected \"binary\", \"json\", \"xgboost-json\", \"xgboost-ubjson\" or "
                    "(to load) \"lightgbm\"");
}

velmarind::diffusion::DiffusionFormat generative_format_named(std::string_view name) {
  const std::optional<velmarind::diffusion::DiffusionFormat> f = velmarind::diffusion::format_named(name);
  if (!f) raise_value_error("unknown model format " + text::quoted(name) + "; expected \"binary\" or \"json\"");
  return *f;
}

// Any name other than "auto" takes the strict lookup, so an unknown name raises ValueError before
// the bytes are examined.
velmarind::diffusion::DiffusionFormat generative_format_of(std::string_view name, model::ByteView bytes) {
  if (name != "auto") return generative_format_named(name);
  const std::optional<velmarind::diffusion::DiffusionFormat> f = velmarind::diffusion::detect(bytes);
  if (!f) {
    raise(errors::package_class(errors::PackageClass::ModelFormatError),
          "unrecognized model format: the bytes match none of the binary and JSON formats of diffusion and forest "
          "models; pass an explicit format to decode them as one");
  }
  return *f;
}

model::ByteView bytes_argument(PyObject* data) {
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  // A non-bytes object makes this call fail with a Python error already set, which PythonError
  // carries out. The view borrows the object's buffer, so it stays valid only while `data` is
  // alive.
  if (PyBytes_AsStringAndSize(data, &buffer, &length) < 0) throw PythonError{};
  return model::ByteView(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(length));
}

Ref to_bytes(const model::Bytes& bytes) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<Py_ssize_t>(bytes.size())));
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
