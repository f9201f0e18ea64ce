// The native JSON model reader, ending with the structural validation.
#include <cstddef>
#include <cstdint>

#include "error/error.h"
#include "model/native_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)velmarind::model::native_json::decode({data, size});
  } catch (const velmarind::VelmarindError&) {
  }
  return 0;
}
