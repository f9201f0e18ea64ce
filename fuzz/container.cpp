// Stored bytes through the container: decompression within its bound, then
// the frame checks of the native container.
#include <cstddef>
#include <cstdint>

#include "error/error.h"
#include "model/container.h"
#include "model/native.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  try {
    const model::container::Unpacked raw = model::container::unpack({data, size});
    (void)model::container::section_table(raw.bytes(), model::NATIVE_CONTAINER);
  } catch (const VelmarindError&) {
  }
  return 0;
}
