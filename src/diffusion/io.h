// The encodings shared by the two generative models, and how stored bytes
// are recognised as one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/sections.h"

namespace velmarind::diffusion {

enum class DiffusionFormat : std::uint8_t {
  Binary,  // the section container (`VLDM` or `VLFF`)
  Json,    // the pretty-printed JSON document
};

// "binary" or "json", matched exactly; nothing for any other name.
std::optional<DiffusionFormat> format_named(std::string_view name) noexcept;

// Sniffs the bytes: a zstd frame, "VLDM" or "VLFF" is binary; an object
// opening (optional tab, line feed, form feed, carriage return or space,
// `{`, the same whitespace, then `"` or `}`) is JSON; anything else is
// nothing. A diffusion file is not told from a forest file.
std::optional<DiffusionFormat> detect(model::ByteView bytes) noexcept;

// A boolean section: a u64 0 or 1; another number is "unknown `{}` value
// `{}`".
bool read_flag(const model::Sections& sections, std::string_view name);

}  // namespace velmarind::diffusion
