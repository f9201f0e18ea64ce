// A gradient sum and a hessian sum in f64: the cell of every histogram and
// the statistic of a tree node.
#pragma once

#include "data/grad_pair.h"

namespace velmarind::tree {

struct GradStats {
  double sum_grad = 0.0;
  double sum_hess = 0.0;

  // The statistic of one gradient pair, both fields widened exactly.
  static GradStats of(const data::GradPair& p) noexcept {
    return GradStats{static_cast<double>(p.grad), static_cast<double>(p.hess)};
  }

  void add(const data::GradPair& p) noexcept {
    sum_grad += static_cast<double>(p.grad);
    sum_hess += static_cast<double>(p.hess);
  }
  GradStats& operator+=(const GradStats& o) noexcept {
    sum_grad += o.sum_grad;
    sum_hess += o.sum_hess;
    return *this;
  }
  GradStats& operator-=(const GradStats& o) noexcept {
    sum_grad -= o.sum_grad;
    sum_hess -= o.sum_hess;
    return *this;
  }
  friend GradStats operator+(GradStats a, const GradStats& b) noexcept { return a += b; }
  friend GradStats operator-(GradStats a, const GradStats& b) noexcept { return a -= b; }
  friend bool operator==(const GradStats&, const GradStats&) = default;
};

}  // namespace velmarind::tree
