// The diffusion model's readers, run through the shared generative-model body.
#include <cstddef>
#include <cstdint>

#include "diffusion/model.h"
#include "generative_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  fuzz::read_all<diffusion::DiffusionModel>(data, size, model::magic_of('V', 'L', 'D', 'M'));
  return 0;
}
