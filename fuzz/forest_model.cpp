// The forest model's readers, run through the shared generative-model body.
#include <cstddef>
#include <cstdint>

#include "diffusion/forest/forest.h"
#include "generative_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  fuzz::read_all<diffusion::forest::ForestModel>(data, size, model::magic_of('V', 'L', 'F', 'F'));
  return 0;
}
