// An allocation that cannot be made, named: a std::bad_alloc whose what()
// says what could not be allocated. The binding raises it as MemoryError
// with that text (a bare std::bad_alloc gives MemoryError without one).
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmarind {

class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(const std::string& what) : text_(what) {}
  const char* what() const noexcept override { return text_.what(); }

 private:
  std::runtime_error text_;  // its copies share the text and never throw
};

// Whether `count` objects of `size` bytes each can be allocated now: the
// product is checked and the bytes are tried with the non-throwing
// operator new, then released. A sanitizer's throwing operator new aborts
// where it cannot allocate, so a size beyond memory is found here first.
bool allocatable(std::size_t count, std::size_t size) noexcept;

// Reserves room for `count` elements in `v`, or throws the
// AllocationFailure of the text `describe()` gives when they cannot be
// allocated (a count beyond what a vector holds included).
template <class T, class Describe>
void reserve_named(std::vector<T>& v, std::size_t count, Describe&& describe) {
  if (count > v.max_size() || !allocatable(count, sizeof(T))) throw AllocationFailure(describe());
  try {
    v.reserve(count);
  } catch (const std::bad_alloc&) {
    throw AllocationFailure(describe());
  }
}

// `count` value-initialised elements, or the AllocationFailure of
// `describe()` as `reserve_named` throws it.
template <class T, class Describe>
std::vector<T> allocate_named(std::size_t count, Describe&& describe) {
  std::vector<T> v;
  reserve_named(v, count, describe);
  v.resize(count);
  return v;
}

}  // namespace velmarind
