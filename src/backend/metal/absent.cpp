// The Metal platform of a build for a system without Metal: there is no
// system default device. (macOS builds use platform_apple.cpp.)
#if !defined(__APPLE__)

#include "backend/metal/api.h"

namespace velmarind::backend::metal::api {

std::shared_ptr<Device> system_default_device() { return nullptr; }

}  // namespace velmarind::backend::metal::api

#endif  // !__APPLE__
