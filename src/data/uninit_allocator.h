// The allocator of buffers whose every value is written after they are
// made: growing a buffer leaves the new values unset, so a builder that
// writes every value (in parallel, say) touches fresh memory once, on the
// threads that write it.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace velmarind::data {

template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace velmarind::data
