/*
 * Checks that each error constructor reports the right kind and exact message, using one case per
 * variant in a shared table. It then checks the dataset-tagging helpers, the mapping from errno
 * values to I/O kinds, and that the invariant macro throws its own exception type. display_cases
 * builds a fresh table on every call, and the first two tests both use it. So a row added there is
 * checked for its own text and also for passing through in_dataset unchanged.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.h"
#include "error/invariant.h"

namespace velmarind {
namespace {

// One table row holds a label for the failure trace, the constructed error, and the kind and exact
// what() text that error must report.
struct DisplayCase {
  const char* name;
  VelmarindError error;
  ErrorKind kind;
  std::string text;
};

// The two JSON rows show that a zero line and column drop the position suffix. The extremes row
// checks that the largest 64-bit count prints in full.
std::vector<DisplayCase> display_cases() {
  return {
      {"dimension", VelmarindError::dimension_mismatch("labels length", 100, 99), ErrorKind::DimensionMismatch,
       "dimension mismatch: labels length (expected 100, got 99)"},
      {"parameter", invalid_parameter("eta", "must be > 0, got -1"), ErrorKind::InvalidParameter,
       "invalid parameter `eta`: must be > 0, got -1"},
      {"data", invalid_data("labels", "must be finite"), ErrorKind::InvalidData, "invalid labels: must be finite"},
      {"data_named", VelmarindError::invalid_data("weights", std::string("valid"), "must be >= 0"),
       ErrorKind::InvalidData, "invalid weights in dataset `valid`: must be >= 0"},
      {"incompatible", VelmarindError::incompatible_model("labels", "expected 3 columns"),
       ErrorKind::IncompatibleModel, "incompatible model for `labels`: expected 3 columns"},
      {"empty", VelmarindError::empty_dataset("no rows"), ErrorKind::EmptyDataset, "empty dataset: no rows"},
      {"feature", VelmarindError::feature_out_of_bounds(7, 5), ErrorKind::FeatureOutOfBounds,
       "feature index 7 out of bounds (num_features = 5)"},
      {"unknown_plain", VelmarindError::unknown_name("objective", "reg:foo", std::nullopt), ErrorKind::UnknownName,
       "unknown objective `reg:foo`"},
      {"unknown_suggested", VelmarindError::unknown_name("parameter", "etaa", "eta"), ErrorKind::UnknownName,
       "unknown parameter `etaa` (did you mean `eta`?)"},
      {"parse", VelmarindError::parse_error(12, "expected 3 fields"), ErrorKind::ParseError,
       "parse error at line 12: expected 3 fields"},
      {"format", model_format("bad magic"), ErrorKind::ModelFormat, "model format error: bad magic"},
      {"gpu", VelmarindError::gpu_backend("no adapter"), ErrorKind::GpuBackend, "GPU backend error: no adapter"},
      {"io", VelmarindError::io(IoKind::NotFound, "No such file or directory (os error 2)"), ErrorKind::Io,
       "No such file or directory (os error 2)"},
      {"json_positioned", VelmarindError::json({"expected value", 3, 14}), ErrorKind::Json,
       "expected value at line 3 column 14"},
      {"json_unpositioned", VelmarindError::json({"invalid type: null, expected f64", 0, 0}), ErrorKind::Json,
       "invalid type: null, expected f64"},
      {"extremes", VelmarindError::dimension_mismatch("rows", UINT64_MAX, 0), ErrorKind::DimensionMismatch,
       "dimension mismatch: rows (expected 18446744073709551615, got 0)"},
  };
}

TEST(ErrorDisplay, EveryVariantRendersItsTemplate) {
  for (const DisplayCase& c : display_cases()) {
    // SCOPED_TRACE adds the row's name to any failure in this iteration, so a failing row can be
    // identified within the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
}

TEST(ErrorDisplay, InDatasetTagsOnlyUnnamedInvalidData) {
  // The error was built with no dataset name, so in_dataset inserts the name between the subject
  // and the colon.
  VelmarindError tagged = in_dataset(invalid_data("labels", "must be finite"), "dtrain");
  EXPECT_STREQ(tagged.what(), "invalid labels in dataset `dtrain`: must be finite");
  ASSERT_TRUE(tagged.dataset().has_value());

  // The first name stays.
  VelmarindError again = in_dataset(tagged, "valid");
  EXPECT_STREQ(again.what(), "invalid labels in dataset `dtrain`: must be finite");

  // Other variants pass through unchanged.
  for (const DisplayCase& c : display_cases()) {
    // Both invalid-data rows are skipped because that is the kind in_dataset rewrites. The tagging
    // of that kind is checked above.
    if (c.kind == ErrorKind::InvalidData) continue;
    SCOPED_TRACE(c.name);
    VelmarindError passed = in_dataset(c.error, "dtrain");
    EXPECT_EQ(passed.kind(), c.kind);
    EXPECT_EQ(std::string(passed.what()), c.text);
  }
}

TEST(ErrorDisplay, WithDatasetTagsThrownInvalidData) {
  try {
    // The explicit int return type gives the lambda a result type even though its body only
    // throws. The unnamed error must come out tagged with `valid`.
    with_dataset("valid", []() -> int { throw invalid_data("weights", "must be >= 0"); });
    FAIL() << "no throw";
  } catch (const VelmarindError& e) {
    EXPECT_STREQ(e.what(), "invalid weights in dataset `valid`: must be >= 0");
  }
  // When nothing throws, with_dataset passes the callable's result through unchanged.
  EXPECT_EQ(with_dataset("valid", [] { return 5; }), 5);
}

TEST(ErrorIo, ErrnoKindsAndText) {
  struct Case {
    int err;
    IoKind kind;
  };
  // EIO has no specific kind and maps to Other. Every row, whether specially mapped or not, must
  // keep the raw errno number in its message as `(os error N)`.
  for (Case c :
       {Case{ENOENT, IoKind::NotFound}, Case{EACCES, IoKind::PermissionDenied}, Case{EEXIST, IoKind::AlreadyExists},
        Case{EISDIR, IoKind::IsADirectory}, Case{ENOMEM, IoKind::OutOfMemory}, Case{EIO, IoKind::Other}}) {
    VelmarindError e = VelmarindError::io_from_errno(c.err);
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.io_kind(), c.kind);
    EXPECT_NE(std::string(e.what()).find("(os error " + std::to_string(c.err) + ")"), std::string::npos);
  }
}

TEST(ErrorInvariant, CheckThrowsInvariantErrorNotVelmarindError) {
  // A false condition must throw InvariantError, while a true one must not throw at all.
  EXPECT_THROW(VELMARIND_CHECK(1 + 1 == 3, "arithmetic broke"), InvariantError);
  EXPECT_NO_THROW(VELMARIND_CHECK(true, "fine"));
}

}  // namespace
}  // namespace velmarind
