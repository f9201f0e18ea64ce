// The UBJSON decoder: any input decodes or fails with a model-format
// error, and what decodes encodes (integers beyond int64 aside) to bytes
// that decode to the same value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "error/error.h"
#include "json/value.h"
#include "model/ubjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  json::Value value;
  try {
    value = model::ubjson::decode({data, size});
  } catch (const VelmarindError&) {
    return 0;
  }
  std::vector<std::uint8_t> again;
  try {
    again = model::ubjson::encode(value);
  } catch (const VelmarindError&) {
    return 0;
  }
  if (!(model::ubjson::decode(again) == value)) __builtin_trap();
  return 0;
}
