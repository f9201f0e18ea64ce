// An allocation that cannot be made, named: a std::bad_alloc whose what()
// says what could not be allocated. The binding raises it as MemoryError
// with that text (a bare std::bad_alloc gives MemoryError without one).
#pragma once

#include <new>
#include <stdexcept>
#include <string>

namespace velmarind {

class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(const std::string& what) : text_(what) {}
  const char* what() const noexcept override { return text_.what(); }

 private:
  std::runtime_error text_;  // its copies share the text and never throw
};

}  // namespace velmarind
