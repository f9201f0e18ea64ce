#include "backend/wgpu/device/api.h"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmarind::backend::wgpu::device {

namespace {

// The library's file names, as the wheel ships it and as a system install
// names it.
constexpr const char* LIBRARY_NAMES[] = {"libwgpu_native-release.so", "libwgpu_native.so"};

// The directory of the shared object that holds this code (the extension
// module), where a packaged copy of the library would sit.
std::string own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void* open_library(std::string& error) {
  std::vector<std::string> candidates;
  for (const char* name : LIBRARY_NAMES) candidates.emplace_back(name);
  const std::string dir = own_directory();
  if (!dir.empty()) {
    for (const char* name : LIBRARY_NAMES) candidates.push_back(dir + name);
  }
#ifdef VELMARIND_WGPU_LIBRARY
  candidates.emplace_back(VELMARIND_WGPU_LIBRARY);
#endif
  for (const std::string& c : candidates) {
    if (void* h = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    const char* e = dlerror();
    error = e != nullptr ? e : c + ": cannot be opened";
  }
  return nullptr;
}

struct Loaded {
  Api api;
  std::string failure;
};

Loaded load() {
  Loaded out;
  std::string error = "no library candidate";
  void* handle = open_library(error);
  if (handle == nullptr) {
    out.failure = "loading the wgpu library failed: " + error;
    return out;
  }
#define VELMARIND_WGPU_RESOLVE(name)                                                    \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(dlsym(handle, "wgpu" #name)); \
  if (out.api.name == nullptr) {                                                        \
    out.failure = "loading the wgpu library failed: it has no entry point wgpu" #name;  \
    return out;                                                                         \
  }
  VELMARIND_WGPU_ENTRIES(VELMARIND_WGPU_RESOLVE)
#undef VELMARIND_WGPU_RESOLVE
  const std::uint32_t version = out.api.GetVersion();
  if (version != WGPU_VERSION) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "version 0x%08x is not the supported 0x%08x", version, WGPU_VERSION);
    out.failure = std::string("loading the wgpu library failed: ") + buf;
  }
  return out;
}

}  // namespace

const Api& api() {
  static const Loaded loaded = load();
  if (!loaded.failure.empty()) throw std::runtime_error(loaded.failure);
  return loaded.api;
}

}  // namespace velmarind::backend::wgpu::device
