// The loss interface: one implementation per training objective, built
// from the objective specification for a run and shared read-only between
// threads once built.
#pragma once

#include <string>

namespace velmarind::objective {

class Loss {
 public:
  virtual ~Loss() = default;

  // The objective name the loss reports (for a custom loss, the name its
  // maker gave it).
  virtual std::string name() const = 0;
};

}  // namespace velmarind::objective
