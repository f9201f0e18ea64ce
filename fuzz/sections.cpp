// A section table body read with every typed reader: each known section as
// a scalar, text and arrays of every width, and exact arrays of a length
// taken from the data itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error/error.h"
#include "model/native.h"
#include "model/sections.h"

namespace {

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const velmarind::VelmarindError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmarind;
  using model::Sections;
  try {
    const Sections s = Sections::parse({data, size}, model::native::is_known_section);
    for (std::string_view name : model::native::SECTION_NAMES) {
      if (!s.has(name)) continue;
      quietly([&] { (void)s.u64(name); });
      quietly([&] { (void)s.f64(name); });
      quietly([&] { (void)s.str(name); });
      quietly([&] { (void)s.array<std::uint8_t>(name); });
      quietly([&] { (void)s.array<float>(name); });
      quietly([&] { (void)s.array<double>(name); });
      const std::size_t n = s.bytes(name).size();
      quietly([&] { (void)s.array_exact<std::uint32_t>(name, n / 4); });
      quietly([&] { (void)s.array_exact<std::int32_t>(name, n); });
      quietly([&] { (void)s.array_exact<std::uint64_t>(name, ~std::size_t{0} / 4); });
      quietly([&] { (void)s.bytes_exact(name, n); });
    }
  } catch (const VelmarindError&) {
  }
  return 0;
}
