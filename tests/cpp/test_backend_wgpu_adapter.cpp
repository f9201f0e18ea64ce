// The WebGPU adapter choice as a pure function of what adapters report,
// and the context on this machine: built (with its probe passed) where an
// adapter exists, else a stored failure that is repeated.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "backend/wgpu/adapter.h"
#include "backend/wgpu/context.h"

namespace velmarind::backend::wgpu {
namespace {

// Builds one adapter's facts for the tables below, with the backend always "Vulkan" and the kind's
// name taken from KIND_NAMES by the enum's integer value. The table order must follow the
// enumerators' values: the expected messages below need Discrete to print as "DiscreteGpu" and Cpu
// as "Cpu".
AdapterFacts adapter(std::string name, AdapterKind kind, bool int64) {
  static const char* const KIND_NAMES[] = {"DiscreteGpu", "IntegratedGpu", "Other", "VirtualGpu", "Cpu"};
  return AdapterFacts{std::move(name), kind, KIND_NAMES[static_cast<int>(kind)], "Vulkan", int64};
}

// Flattens the chooser's result so that a chosen index and a refusal compare as one string. Index
// 2 becomes "#2", and an error message passes through unchanged.
std::string outcome(const std::variant<std::size_t, std::string>& v) {
  if (const auto* i = std::get_if<std::size_t>(&v)) {
    std::string index = "#";
    index += std::to_string(*i);
    return index;
  }
  return std::get<std::string>(v);
}

TEST(BackendWgpuAdapter, ChoiceRules) {
  const std::vector<AdapterFacts> two_discrete_and_integrated = {
      adapter("Radeon A", AdapterKind::Discrete, true), adapter("Radeon B", AdapterKind::Discrete, true),
      adapter("Iris", AdapterKind::Integrated, true), adapter("llvmpipe", AdapterKind::Cpu, true)};
  const std::vector<AdapterFacts> only_cpu_has_int64 = {adapter("GPU X", AdapterKind::Discrete, false),
                                                        adapter("llvmpipe (LLVM 15)", AdapterKind::Cpu, true)};
  const std::vector<AdapterFacts> none_has_int64 = {adapter("GPU X", AdapterKind::Discrete, false),
                                                    adapter("Soft", AdapterKind::Cpu, false)};
  // A filter of nullopt means no filter at all. An empty string is a filter, and it matches the
  // first adapter.
  const struct {
    const char* name;
    const std::vector<AdapterFacts>* adapters;
    std::optional<std::string_view> filter;
    bool low_power;
    std::string expected;
  } cases[] = {
      {"first of equal rank", &two_discrete_and_integrated, std::nullopt, false, "#0"},
      {"low power prefers integrated", &two_discrete_and_integrated, std::nullopt, true, "#2"},
      {"only a CPU adapter qualifies", &only_cpu_has_int64, std::nullopt, false, "#1"},
      {"none qualifies", &none_has_int64, std::nullopt, false,
       "no wgpu adapter offers 64-bit shader integers (found: GPU X (DiscreteGpu, Vulkan), Soft (Cpu, Vulkan))"},
      {"empty filter matches the first", &two_discrete_and_integrated, "", false, "#0"},
      {"filter is case-insensitive", &two_discrete_and_integrated, "RADEON b", false, "#1"},
      {"filtered adapter lacks int64", &only_cpu_has_int64, "gpu", false,
       "wgpu adapter GPU X has no 64-bit shader integers (SHADER_INT64)"},
      {"filter matches nothing", &only_cpu_has_int64, "Metal \"M1\"", false,
       "no wgpu adapter matches WGPU_ADAPTER_NAME=\"metal \\\"m1\\\"\""},
  };
  // Each case runs the pure chooser on its list, filter and low-power flag, and names itself when
  // it fails.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(choose_adapter(*c.adapters, c.filter, c.low_power)), c.expected) << c.name;
  }
  // An empty adapter list has its own message, separate from the one for adapters that lack 64-bit
  // integers.
  EXPECT_EQ(outcome(choose_adapter({}, std::nullopt, false)),
            "no wgpu adapter found (no Vulkan, Metal, or DirectX 12 driver)");
}

// Plain ASCII and two-byte sequences pass. A lone invalid byte, a lead byte with nothing after it,
// and an encoded surrogate are refused.
TEST(BackendWgpuAdapter, Utf8Check) {
  EXPECT_TRUE(is_utf8("llvmpipe"));
  EXPECT_TRUE(is_utf8("\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(is_utf8("\xff"));
  EXPECT_FALSE(is_utf8("\xc3"));
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));  // a surrogate
}

// force_context returns the same object on each call, so the context is built at most once.
// Without a device the test is skipped and quotes the stored failure. The note is dereferenced in
// the message only when the expectation fails, which is when it holds a value.
TEST(BackendWgpuAdapter, ContextIsBuiltOnceWithItsProbePassed) {
  const ContextState& s = force_context();
  EXPECT_EQ(&s, &force_context());
  if (!s.context) GTEST_SKIP() << "no WebGPU device: " << s.failure;
  EXPECT_FALSE(s.context->adapter_name().empty());
  EXPECT_FALSE(s.context->note().has_value()) << *s.context->note();
}

}  // namespace
}  // namespace velmarind::backend::wgpu
