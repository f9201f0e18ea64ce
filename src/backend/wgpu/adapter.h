// The choice of a WebGPU adapter, as a pure function of what the adapters
// report, so that the rule is testable without a device.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmarind::backend::wgpu {

enum class AdapterKind : unsigned char { Discrete, Integrated, Other, Virtual, Cpu };

struct AdapterFacts {
  std::string name;
  AdapterKind kind = AdapterKind::Other;
  std::string kind_name;     // as the WebGPU layer names the device type
  std::string backend_name;  // as the WebGPU layer names the backend
  bool shader_int64 = false;
};

// The rank of a device type (lower is preferred); under the low-power
// preference integrated GPUs come before discrete ones.
int adapter_rank(AdapterKind kind, bool low_power) noexcept;

// The index of the adapter to use, or the failure text. `name_filter` is the
// value of WGPU_ADAPTER_NAME when it is set and valid UTF-8: the first
// adapter whose lower-cased name contains the lower-cased value is the only
// candidate. Otherwise the adapter of lowest rank with 64-bit shader
// integers, the first enumerated on a tie.
std::variant<std::size_t, std::string> choose_adapter(const std::vector<AdapterFacts>& adapters,
                                                      std::optional<std::string_view> name_filter, bool low_power);

// Whether `text` is valid UTF-8.
bool is_utf8(std::string_view text) noexcept;

}  // namespace velmarind::backend::wgpu
