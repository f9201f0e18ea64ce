/*
 * Implements the word lookups of the configuration enumerations, the signed monotone direction,
 * device parsing and printing, and the `BoosterKind` factories. Each factory pairs a booster type
 * with the settings group that its group accessors later return.
 */
#include "config/params.h"

#include <charconv>

namespace velmarind::config {

// Each lookup indexes its table by the enumeration's underlying value, so tables and enumerations
// must stay in the same order.
std::string_view name(TreeMethod m) noexcept { return TREE_METHOD_NAMES[static_cast<std::size_t>(m)]; }
std::string_view name(GrowPolicy p) noexcept { return GROW_POLICY_NAMES[static_cast<std::size_t>(p)]; }
std::string_view name(SamplingMethod m) noexcept { return SAMPLING_METHOD_NAMES[static_cast<std::size_t>(m)]; }
std::string_view name(MultiStrategy s) noexcept { return MULTI_STRATEGY_NAMES[static_cast<std::size_t>(s)]; }
std::string_view name(Monotone m) noexcept { return MONOTONE_NAMES[static_cast<std::size_t>(m)]; }

// `None` and any value outside the declared variants both reach the final return of 0.
std::int8_t direction(Monotone m) noexcept {
  switch (m) {
    case Monotone::Increasing: return 1;
    case Monotone::Decreasing: return -1;
    case Monotone::None: break;
  }
  return 0;
}

std::optional<Device> Device::parse(std::string_view text) {
  if (text == "cpu") return Device{Kind::Cpu, 0};
  if (text == "metal") return Device{Kind::Metal, 0};
  if (text == "wgpu") return Device{Kind::Wgpu, 0};
  // Both bare forms mean ordinal 0, and `to_string` writes them back as "cuda", so "gpu" does not
  // survive a round trip as text.
  if (text == "cuda" || text == "gpu") return Device::cuda(0);
  std::string_view rest;
  if (text.starts_with("cuda:")) {
    rest = text.substr(5);
  } else if (text.starts_with("gpu:")) {
    rest = text.substr(4);
  } else {
    return std::nullopt;
  }
  // "cuda:" with nothing after it is refused.
  if (rest.empty()) return std::nullopt;
  // Only ASCII digits are allowed, and leading zeros are kept as digits: "cuda:007" gives ordinal
  // 7, while "cuda:1a" and "cuda:-1" are refused.
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t ordinal = 0;
  const char* end = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(rest.data(), end, ordinal, 10);
  // An ordinal too large for 64 bits makes `from_chars` report an error, so
  // "cuda:99999999999999999999" gives none.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return Device::cuda(ordinal);
}

std::string Device::to_string() const {
  switch (kind) {
    case Kind::Cpu: return "cpu";
    case Kind::Metal: return "metal";
    case Kind::Wgpu: return "wgpu";
    case Kind::Cuda: break;
  }
  // Ordinal 0 prints as bare "cuda", so `Device::cuda(0)` prints as "cuda", which parses back to
  // the same device; ordinal 3 prints as "cuda:3".
  return ordinal == 0 ? std::string("cuda") : "cuda:" + std::to_string(ordinal);
}

// The group stays `monostate`, so every group accessor returns nullptr for gblinear.
BoosterKind BoosterKind::gblinear() noexcept {
  BoosterKind b;
  b.type_ = BoosterType::Gblinear;
  return b;
}

// Setting both the type and the variant lets `dart_group` find the group; the other two factories
// follow the same pattern.
BoosterKind BoosterKind::dart(DartGroup group) noexcept {
  BoosterKind b;
  b.type_ = BoosterType::Dart;
  b.group_ = group;
  return b;
}

BoosterKind BoosterKind::boulevard(BoulevardGroup group) noexcept {
  BoosterKind b;
  b.type_ = BoosterType::Boulevard;
  b.group_ = group;
  return b;
}

BoosterKind BoosterKind::ebm(EbmGroup group) noexcept {
  BoosterKind b;
  b.type_ = BoosterType::Ebm;
  b.group_ = group;
  return b;
}

}  // namespace velmarind::config
