// Whether this test binary is the sanitizer build: g++ says it builds with
// AddressSanitizer through __SANITIZE_ADDRESS__, clang through
// __has_feature. Tests that measure what the library's own allocations or
// timings are in the build users get leave those measurements out there.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELMARIND_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMARIND_TEST_SANITIZED 1
#endif
#endif
#ifndef VELMARIND_TEST_SANITIZED
#define VELMARIND_TEST_SANITIZED 0
#endif
