// The diffusion model's readers, each ending with the model's validation.
// Each input is read as a stored binary file, as a section-table body
// framed here under a correct checksum (so that mutations reach the section
// readers behind it), and as a JSON document. A model that reads must
// encode and read back to the same binary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "diffusion/model.h"
#include "error/error.h"
#include "model/container.h"

namespace {

using namespace velmarind;

void round_trip(const diffusion::DiffusionModel& m) {
  const model::Bytes binary = m.encode(diffusion::DiffusionFormat::Binary);
  const model::Bytes json = m.encode(diffusion::DiffusionFormat::Json);
  if (diffusion::DiffusionModel::decode(binary, diffusion::DiffusionFormat::Binary)
              .encode(diffusion::DiffusionFormat::Binary) != binary ||
      diffusion::DiffusionModel::decode(json, diffusion::DiffusionFormat::Json)
              .encode(diffusion::DiffusionFormat::Binary) != binary) {
    __builtin_trap();
  }
}

void read(model::ByteView bytes, diffusion::DiffusionFormat format) {
  std::optional<diffusion::DiffusionModel> m;
  try {
    m.emplace(diffusion::DiffusionModel::decode(bytes, format));
  } catch (const VelmarindError& e) {
    const ErrorKind expected =
        format == diffusion::DiffusionFormat::Binary ? ErrorKind::ModelFormat : ErrorKind::Json;
    if (e.kind() != expected) __builtin_trap();
    return;
  }
  round_trip(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read({data, size}, diffusion::DiffusionFormat::Binary);
  model::Bytes frame;
  model::le::put<std::uint32_t>(frame, model::magic_of('V', 'L', 'D', 'M'));
  frame.push_back(1);
  frame.insert(frame.end(), data, data + size);
  model::le::put<std::uint64_t>(frame, model::container::xxh64(frame));
  read(frame, diffusion::DiffusionFormat::Binary);
  read({data, size}, diffusion::DiffusionFormat::Json);
  return 0;
}
