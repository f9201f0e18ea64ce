// Internal invariant failures: a broken assumption of the library itself,
// never a fault of the caller's input. They abort the operation and reach
// Python as the binding's panic exception, never as a VelmarindError.
#pragma once

#include <stdexcept>
#include <string>

namespace velmarind {

class InvariantError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void invariant_failed(const char* file, int line, const std::string& what);

}  // namespace velmarind

#define VELMARIND_CHECK(cond, what)                                         \
  do {                                                                      \
    if (!(cond)) ::velmarind::invariant_failed(__FILE__, __LINE__, (what)); \
  } while (0)
