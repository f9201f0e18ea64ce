// One row's interval: the lower bound, then the upper bound. The inference
// operations return f64 bounds; conformal prediction returns f32 bounds
// rounded outward from its f64 arithmetic. Nothing orders or clamps the two
// bounds, and an infinite bound is legal.
#pragma once

namespace velmarind::conformal {

template <class T = float>
struct Interval {
  T lower{};
  T upper{};

  friend bool operator==(const Interval&, const Interval&) = default;
};

}  // namespace velmarind::conformal
