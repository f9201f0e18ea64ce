/*
 * Builds each VelmarindError variant through a static factory that sets only the fields that
 * variant uses and then calls render, which formats the what() text once from kind_ and those
 * fields. Because display_ is computed eagerly, any later change to a field, as in_dataset makes
 * to the dataset name, must be followed by another render. Errno values become an IoKind plus an
 * OS message here. invariant_failed turns a broken internal check into an InvariantError tagged
 * with the source file's base name and line.
 */
#include "error/error.h"

#include <cerrno>
#include <cstring>

#include "error/invariant.h"

namespace velmarind {

// n1_ holds the expected count and n2_ the received one, so expected 10 and got 9 render as
// "dimension mismatch: <what> (expected 10, got 9)".
VelmarindError VelmarindError::dimension_mismatch(std::string_view what, std::uint64_t expected,
                                                  std::uint64_t got) {
  VelmarindError e;
  e.kind_ = ErrorKind::DimensionMismatch;
  // Only the view is stored, so the referenced text must outlive the error, as the header requires
  // of static-text fields.
  e.static_text_ = what;
  e.n1_ = expected;
  e.n2_ = got;
  e.render();
  return e;
}

VelmarindError VelmarindError::invalid_parameter(std::string_view key, std::string message) {
  VelmarindError e;
  e.kind_ = ErrorKind::InvalidParameter;
  e.static_text_ = key;
  e.message_ = std::move(message);
  e.render();
  return e;
}

// The dataset may be left empty here; in_dataset can fill it in later as the error passes up
// through with_dataset.
VelmarindError VelmarindError::invalid_data(std::string_view what, std::optional<std::string> dataset,
                                            std::string message) {
  VelmarindError e;
  e.kind_ = ErrorKind::InvalidData;
  e.static_text_ = what;
  e.dataset_ = std::move(dataset);
  e.message_ = std::move(message);
  e.render();
  return e;
}

VelmarindError VelmarindError::incompatible_model(std::string_view name, std::string message) {
  VelmarindError e;
  e.kind_ = ErrorKind::IncompatibleModel;
  e.static_text_ = name;
  e.message_ = std::move(message);
  e.render();
  return e;
}

VelmarindError VelmarindError::empty_dataset(std::string_view what) {
  VelmarindError e;
  e.kind_ = ErrorKind::EmptyDataset;
  e.static_text_ = what;
  e.render();
  return e;
}

VelmarindError VelmarindError::feature_out_of_bounds(std::uint64_t index, std::uint64_t num_features) {
  VelmarindError e;
  e.kind_ = ErrorKind::FeatureOutOfBounds;
  e.n1_ = index;
  e.n2_ = num_features;
  e.render();
  return e;
}

// The name goes into message_, and the suggestion is kept as a view, so it carries the same
// lifetime rule as static_text_.
VelmarindError VelmarindError::unknown_name(std::string_view kind, std::string name,
                                            std::optional<std::string_view> suggestion) {
  VelmarindError e;
  e.kind_ = ErrorKind::UnknownName;
  e.static_text_ = kind;
  e.message_ = std::move(name);
  e.suggestion_ = suggestion;
  e.render();
  return e;
}

// n1_ holds the line number; n2_ stays 0.
VelmarindError VelmarindError::parse_error(std::uint64_t line, std::string message) {
  VelmarindError e;
  e.kind_ = ErrorKind::ParseError;
  e.n1_ = line;
  e.message_ = std::move(message);
  e.render();
  return e;
}

VelmarindError VelmarindError::model_format(std::string message) {
  VelmarindError e;
  e.kind_ = ErrorKind::ModelFormat;
  e.message_ = std::move(message);
  e.render();
  return e;
}

VelmarindError VelmarindError::gpu_backend(std::string message) {
  VelmarindError e;
  e.kind_ = ErrorKind::GpuBackend;
  e.message_ = std::move(message);
  e.render();
  return e;
}

VelmarindError VelmarindError::io(IoKind kind, std::string message) {
  VelmarindError e;
  e.kind_ = ErrorKind::Io;
  e.io_kind_ = kind;
  e.message_ = std::move(message);
  e.render();
  return e;
}

VelmarindError VelmarindError::io_from_errno(int err) {
  // strerror_r in its GNU form may return a static string instead of
  // filling the buffer; use whichever pointer it hands back.
  char buf[256] = {0};
  const char* text = strerror_r(err, buf, sizeof buf);
  // A null return falls back to a fixed text, so the message is never built from a null pointer.
  std::string message = text ? text : "unknown error";
  // For err = 2 this appends " (os error 2)" to the system text.
  message += " (os error " + std::to_string(err) + ")";
  return io(io_kind_from_errno(err), std::move(message));
}

// The position goes into n1_ and n2_. A line of 0 keeps the message bare when rendered.
VelmarindError VelmarindError::json(JsonErrorInfo info) {
  VelmarindError e;
  e.kind_ = ErrorKind::Json;
  e.message_ = std::move(info.message);
  e.n1_ = info.line;
  e.n2_ = info.column;
  e.render();
  return e;
}

// Each call rebuilds the text from scratch and replaces display_, so calling it again after a
// field changes is harmless. The switch names every ErrorKind and has no default.
void VelmarindError::render() {
  std::string out;
  auto num = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case ErrorKind::DimensionMismatch:
      out =
          "dimension mismatch: " + std::string(static_text_) + " (expected " + num(n1_) + ", got " + num(n2_) + ")";
      break;
    case ErrorKind::InvalidParameter:
      out = "invalid parameter `" + std::string(static_text_) + "`: " + message_;
      break;
    case ErrorKind::InvalidData:
      out = "invalid " + std::string(static_text_);
      // The dataset clause appears only once a name is set, giving "invalid <what> in dataset
      // `<name>`: <message>".
      if (dataset_) out += " in dataset `" + *dataset_ + "`";
      out += ": " + message_;
      break;
    case ErrorKind::IncompatibleModel:
      out = "incompatible model for `" + std::string(static_text_) + "`: " + message_;
      break;
    case ErrorKind::EmptyDataset: out = "empty dataset: " + std::string(static_text_); break;
    case ErrorKind::FeatureOutOfBounds:
      out = "feature index " + num(n1_) + " out of bounds (num_features = " + num(n2_) + ")";
      break;
    case ErrorKind::UnknownName:
      out = "unknown " + std::string(static_text_) + " `" + message_ + "`";
      // The hint is appended only when a suggestion was supplied.
      if (suggestion_) out += " (did you mean `" + std::string(*suggestion_) + "`?)";
      break;
    case ErrorKind::ParseError: out = "parse error at line " + num(n1_) + ": " + message_; break;
    case ErrorKind::ModelFormat: out = "model format error: " + message_; break;
    case ErrorKind::GpuBackend: out = "GPU backend error: " + message_; break;
    // I/O errors show their message unchanged, since io_from_errno has already appended the OS
    // code.
    case ErrorKind::Io: out = message_; break;
    case ErrorKind::Json:
      out = message_;
      if (n1_ != 0) out += " at line " + num(n1_) + " column " + num(n2_);
      break;
  }
  display_ = std::move(out);
}

VelmarindError in_dataset(VelmarindError error, std::string_view name) {
  // Only an invalid-data error with no dataset yet is changed. With nested with_dataset calls, the
  // innermost name therefore wins and outer names leave it alone.
  if (error.kind_ == ErrorKind::InvalidData && !error.dataset_) {
    error.dataset_ = std::string(name);
    // The display text is cached, so it must be re-rendered to show the new dataset clause.
    error.render();
  }
  return error;
}

// Any errno not listed here maps to Other. EACCES and EPERM both map to PermissionDenied.
IoKind io_kind_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case ENOMEM: return IoKind::OutOfMemory;
    default: return IoKind::Other;
  }
}

void invariant_failed(const char* file, int line, const std::string& what) {
  const char* base = std::strrchr(file, '/');
  throw InvariantError(what + " (" + (base ? base + 1 : file) + ":" + std::to_string(line) + ")");
}

}  // namespace velmarind
