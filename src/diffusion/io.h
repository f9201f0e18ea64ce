// The encodings shared by the two generative models, and how stored bytes
// are recognised as one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "model/container.h"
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

// "{} unexpected bytes after the last section".
VelmarindError unexpected_bytes(std::size_t count);

// Opens a generative-model file: unpacks it, checks the frame against
// `format`, parses the sections whose names are among `known` and refuses
// bytes after the last one ("{} unexpected bytes after the last section"),
// then returns `read(sections)`.
template <class F>
auto read_container(model::ByteView bytes, const model::ContainerFormat& format,
                    std::span<const std::string_view> known, F&& read) {
  const model::container::Unpacked frame = model::container::unpack(bytes);
  const model::Sections s =
      model::Sections::parse(model::container::section_table(frame.bytes(), format), [&](std::string_view name) {
        for (std::string_view k : known) {
          if (k == name) return true;
        }
        return false;
      });
  if (!s.rest().empty()) throw unexpected_bytes(s.rest().size());
  return read(s);
}

// A boolean section: a u64 0 or 1; another number is "unknown `{}` value
// `{}`".
bool read_flag(const model::Sections& sections, std::string_view name);

}  // namespace velmarind::diffusion
