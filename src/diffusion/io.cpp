/*
 * Helpers shared by the two generative-model readers: the name lookup for a format, the sniffing
 * of stored bytes, the error for trailing bytes, and the reader for 0/1 flag sections.
 */
#include "diffusion/io.h"

#include <string>

namespace velmarind::diffusion {

std::optional<DiffusionFormat> format_named(std::string_view name) noexcept {
  if (name == "binary") return DiffusionFormat::Binary;
  if (name == "json") return DiffusionFormat::Json;
  return std::nullopt;
}

namespace {

// Vertical tab is not among them.
bool is_blank(std::uint8_t b) noexcept { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

}  // namespace

std::optional<DiffusionFormat> detect(model::ByteView bytes) noexcept {
  // Only the first four bytes, read little-endian, decide binary; a shorter input goes straight to
  // the JSON check.
  if (bytes.size() >= 4) {
    const std::uint32_t magic = model::le::get<std::uint32_t>(bytes.data());
    if (magic == model::container::ZSTD_MAGIC || magic == model::magic_of('V', 'L', 'D', 'M') ||
        magic == model::magic_of('V', 'L', 'F', 'F')) {
      return DiffusionFormat::Binary;
    }
  }
  std::size_t i = 0;
  while (i < bytes.size() && is_blank(bytes[i])) ++i;
  // The i + 1 >= size test also refuses a `{` that is the last byte, since one more byte must
  // follow it.
  if (i + 1 >= bytes.size() || bytes[i] != '{') return std::nullopt;
  ++i;
  while (i < bytes.size() && is_blank(bytes[i])) ++i;
  if (i < bytes.size() && (bytes[i] == '"' || bytes[i] == '}')) return DiffusionFormat::Json;
  return std::nullopt;
}

VelmarindError unexpected_bytes(std::size_t count) {
  return model::sections::format_error(std::to_string(count) + " unexpected bytes after the last section");
}

bool read_flag(const model::Sections& sections, std::string_view name) {
  const std::uint64_t v = sections.u64(name);
  // A stored 2 or more is an unknown value, not true.
  if (v > 1) throw model::sections::unknown_value(name, std::to_string(v));
  return v == 1;
}

}  // namespace velmarind::diffusion
