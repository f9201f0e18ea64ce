#include "backend/wgpu/device/api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

namespace velmarind::backend::wgpu::device {

namespace {

// The library's file names, as the `wgpu` wheel ships it and as a system
// install names it.
#ifdef __APPLE__
constexpr const char* LIBRARY_NAMES[] = {"libwgpu_native-release.dylib", "libwgpu_native.dylib"};
#else
constexpr const char* LIBRARY_NAMES[] = {"libwgpu_native-release.so", "libwgpu_native.so"};
#endif

// The directory of the `wgpu` package's copy of the library, when the
// extension found one; read once, when the library is first loaded.
std::mutex directory_mutex;
std::string package_directory;

std::string directory_to_search() {
  std::lock_guard<std::mutex> lock(directory_mutex);
  return package_directory;
}

// Opens the first library found: in the package's directory, then on the
// loader's search path. A file that exists but does not load is reported
// with the loader's reason; no file at all asks for the package.
void* open_library(std::string& error) {
  const std::string dir = directory_to_search();
  if (!dir.empty()) {
    for (const char* name : LIBRARY_NAMES) {
      const std::string path = dir + "/" + name;
      if (::access(path.c_str(), F_OK) != 0) continue;
      if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
      const char* e = dlerror();
      error = e != nullptr ? e : path + ": cannot be opened";
      return nullptr;
    }
  }
  for (const char* name : LIBRARY_NAMES) {
    if (void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return h;
  }
  error = std::string("no ") + LIBRARY_NAMES[0] + " in " +
          (dir.empty() ? std::string("the loader's search path (the wgpu package was not found)")
                       : "the wgpu package (" + dir + ") nor on the loader's search path") +
          "; install the `wgpu` package (pip install \"velmarind[gpu]\")";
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
    out.failure = std::string("loading the wgpu library failed: ") + buf + " (the `wgpu` package 0.32.0 ships it)";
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

namespace velmarind::backend::wgpu {

void set_library_directory(std::string directory) {
  std::lock_guard<std::mutex> lock(device::directory_mutex);
  device::package_directory = std::move(directory);
}

}  // namespace velmarind::backend::wgpu
