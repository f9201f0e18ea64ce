// The library's one error type. Every fallible operation throws a
// VelmarindError; its what() is the complete, user-facing message, which the
// Python layer passes on unchanged, so the display texts are external
// behaviour and are produced character for character.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velmarind {

// Variants in declaration order; the binding maps them to Python classes.
enum class ErrorKind : std::uint8_t {
  DimensionMismatch,
  InvalidParameter,
  InvalidData,
  IncompatibleModel,
  EmptyDataset,
  FeatureOutOfBounds,
  UnknownName,
  ParseError,
  ModelFormat,
  GpuBackend,
  Io,
  Json,
};

// The kinds of operating-system I/O failure that the binding distinguishes.
enum class IoKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  TimedOut,
  Interrupted,
  OutOfMemory,
};

IoKind io_kind_from_errno(int err) noexcept;

// An error of the JSON reader or writer: its message and, when the reader
// knows it, the 1-based line and column where the fault was noticed (line 0
// means no position).
struct JsonErrorInfo {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

class VelmarindError : public std::exception {
 public:
  // Constructors for every variant, fields in the order of the variant.
  // Static-text fields must refer to text that lives as long as the program.
  static VelmarindError dimension_mismatch(std::string_view what, std::uint64_t expected, std::uint64_t got);
  static VelmarindError invalid_parameter(std::string_view key, std::string message);
  static VelmarindError invalid_data(std::string_view what, std::optional<std::string> dataset,
                                     std::string message);
  static VelmarindError incompatible_model(std::string_view name, std::string message);
  static VelmarindError empty_dataset(std::string_view what);
  static VelmarindError feature_out_of_bounds(std::uint64_t index, std::uint64_t num_features);
  static VelmarindError unknown_name(std::string_view kind, std::string name,
                                     std::optional<std::string_view> suggestion);
  static VelmarindError parse_error(std::uint64_t line, std::string message);
  static VelmarindError model_format(std::string message);
  static VelmarindError gpu_backend(std::string message);
  static VelmarindError io(IoKind kind, std::string message);
  static VelmarindError io_from_errno(int err);
  static VelmarindError json(JsonErrorInfo info);

  ErrorKind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // Field access; a field that the variant does not carry is empty or 0.
  std::string_view static_text() const noexcept { return static_text_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& dataset() const noexcept { return dataset_; }
  const std::optional<std::string_view>& suggestion() const noexcept { return suggestion_; }
  std::uint64_t first_number() const noexcept { return n1_; }
  std::uint64_t second_number() const noexcept { return n2_; }
  IoKind io_kind() const noexcept { return io_kind_; }

  // Tags an invalid-data error that names no dataset yet with `name`; any
  // other error, and an invalid-data error that already names a dataset, is
  // returned unchanged.
  friend VelmarindError in_dataset(VelmarindError error, std::string_view name);

 private:
  VelmarindError() = default;
  void render();

  ErrorKind kind_ = ErrorKind::ModelFormat;
  std::string_view static_text_;
  std::string message_;
  std::optional<std::string> dataset_;
  std::optional<std::string_view> suggestion_;
  std::uint64_t n1_ = 0;
  std::uint64_t n2_ = 0;
  IoKind io_kind_ = IoKind::Other;
  std::string display_;
};

VelmarindError in_dataset(VelmarindError error, std::string_view name);

// Short factories for the calls that read like the rule they enforce.
inline VelmarindError invalid_parameter(std::string_view key, std::string message) {
  return VelmarindError::invalid_parameter(key, std::move(message));
}
inline VelmarindError invalid_data(std::string_view what, std::string message) {
  return VelmarindError::invalid_data(what, std::nullopt, std::move(message));
}
inline VelmarindError model_format(std::string message) { return VelmarindError::model_format(std::move(message)); }

// Runs `body`; an invalid-data error it throws is tagged with `name`.
template <class F>
decltype(auto) with_dataset(std::string_view name, F&& body) {
  try {
    return body();
  } catch (VelmarindError& e) {
    throw in_dataset(std::move(e), name);
  }
}

}  // namespace velmarind
