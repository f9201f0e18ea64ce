/*
 * Picks the WebGPU adapter to use from plain facts about each one, so the rule runs without a
 * device. A name filter, when given, settles the choice on its first case-insensitive match,
 * whether that succeeds or fails. Otherwise adapters with 64-bit shader integers compete by
 * device-type rank. Failures come back as text on the variant's string side.
 */
#include "backend/wgpu/adapter.h"

#include <cctype>

#include "text/number.h"

namespace velmarind::backend::wgpu {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Each byte goes through unsigned char because std::tolower on a negative char value is
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int adapter_rank(AdapterKind kind, bool low_power) noexcept {
  switch (kind) {
    case AdapterKind::Discrete: return low_power ? 1 : 0;
    case AdapterKind::Integrated: return low_power ? 0 : 1;
    case AdapterKind::Other: return 2;
    case AdapterKind::Virtual: return 3;
    case AdapterKind::Cpu: return 4;
  }
  // Reached only by a value outside the enum's five names, which is ranked like Other.
  return 2;
}

bool is_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a byte from 0xF8 up, starts no valid sequence.
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (text.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    // Overlong forms, values past U+10FFFF and UTF-16 surrogates are rejected: the bytes C0 80
    // decode to 0, below the least value 0x80 for two bytes, and fail.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::variant<std::size_t, std::string> choose_adapter(const std::vector<AdapterFacts>& adapters,
                                                      std::optional<std::string_view> name_filter, bool low_power) {
  if (adapters.empty()) return std::string("no wgpu adapter found (no Vulkan, Metal, or DirectX 12 driver)");
  if (name_filter) {
    const std::string want = lower(*name_filter);
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      if (lower(adapters[i].name).find(want) == std::string::npos) continue;
      // Only the first matching adapter is tried: if it lacks 64-bit integers the result is a
      // failure, even when a later match has them.
      if (adapters[i].shader_int64) return i;
      return "wgpu adapter " + adapters[i].name + " has no 64-bit shader integers (SHADER_INT64)";
    }
    return "no wgpu adapter matches WGPU_ADAPTER_NAME=" + text::quoted(want);
  }
  std::optional<std::size_t> best;
  std::string found;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const AdapterFacts& a = adapters[i];
    if (!found.empty()) found += ", ";
    // Every adapter is listed, including those skipped for lacking 64-bit integers, for the
    // failure text below.
    found += a.name + " (" + a.kind_name + ", " + a.backend_name + ")";
    if (!a.shader_int64) continue;
    // The strict comparison keeps the earlier adapter on equal rank.
    if (!best || adapter_rank(a.kind, low_power) < adapter_rank(adapters[*best].kind, low_power)) best = i;
  }
  if (!best) return "no wgpu adapter offers 64-bit shader integers (found: " + found + ")";
  return *best;
}

}  // namespace velmarind::backend::wgpu
