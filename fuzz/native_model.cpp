// The native binary model reader, ending with the structural validation.
// Each input is read twice: as stored bytes, and as a section-table body
// framed here under a correct checksum, so that mutations reach the section
// and record readers behind the checksum.
#include <cstddef>
#include <cstdint>

#include "error/error.h"
#include "model/native.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind::model;
  try {
    (void)native::decode({data, size});
  } catch (const velmarind::VelmarindError&) {
  }
  Bytes frame;
  le::put<std::uint32_t>(frame, NATIVE_CONTAINER.magic);
  frame.push_back(NATIVE_CONTAINER.version);
  frame.insert(frame.end(), data, data + size);
  le::put<std::uint64_t>(frame, container::xxh64(frame));
  try {
    (void)native::decode(frame);
  } catch (const velmarind::VelmarindError&) {
  }
  return 0;
}
