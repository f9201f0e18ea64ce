// The generative method's JSON reader: any input reads or fails with a JSON
// error; what reads is validated (failing only with a VelmarindError) and
// writes compact text that reads back to an equal method.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "diffusion/method_json.h"
#include "error/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  std::optional<diffusion::Method> method;
  try {
    method.emplace(diffusion::parse_method({reinterpret_cast<const char*>(data), size}));
  } catch (const VelmarindError& e) {
    if (e.kind() != ErrorKind::Json) __builtin_trap();
    return 0;
  }
  try {
    method->validate();
  } catch (const VelmarindError&) {
  }
  if (!(diffusion::parse_method(diffusion::method_to_json(*method)) == *method)) __builtin_trap();
  return 0;
}
