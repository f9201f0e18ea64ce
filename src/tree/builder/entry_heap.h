// The queue of loss-guided growth: an array-backed binary max-heap whose
// moves are fixed exactly, because they decide the order among equal
// priorities and the array order that later steps read.
//
// - push: append, then move up while strictly greater than the parent;
// - pop: take the root, put the last element at the root, walk a hole from
//   the root to the bottom moving up the larger child (the right one when
//   both are equal; a lone left child at the end moves up too), put the
//   moved element into the hole and move it up while strictly greater than
//   its parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "error/invariant.h"

namespace velmarind::tree::builder {

// `Key(const T&)` gives an element's priority as a signed integer.
template <class T, class Key>
class MaxHeap {
 public:
  explicit MaxHeap(Key key = Key{}) : key_(std::move(key)) {}

  bool empty() const noexcept { return data_.empty(); }
  std::size_t size() const noexcept { return data_.size(); }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  // The elements in array order.
  std::vector<T>& array() noexcept { return data_; }

  void push(T e) {
    data_.push_back(std::move(e));
    sift_up(data_.size() - 1);
  }

  T pop() {
    VELMARIND_CHECK(!data_.empty(), "pop from an empty queue");
    T top = std::move(data_.back());
    data_.pop_back();
    if (data_.empty()) return top;
    std::swap(top, data_[0]);
    const std::size_t end = data_.size();
    T moving = std::move(data_[0]);
    std::size_t hole = 0;
    std::size_t child = 1;
    while (end >= 2 && child <= end - 2) {
      if (key_(data_[child]) <= key_(data_[child + 1])) ++child;
      data_[hole] = std::move(data_[child]);
      hole = child;
      child = 2 * hole + 1;
    }
    if (child == end - 1) {
      data_[hole] = std::move(data_[child]);
      hole = child;
    }
    data_[hole] = std::move(moving);
    sift_up(hole);
    return top;
  }

 private:
  void sift_up(std::size_t pos) {
    T moving = std::move(data_[pos]);
    const auto key = key_(moving);
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (key <= key_(data_[parent])) break;
      data_[pos] = std::move(data_[parent]);
      pos = parent;
    }
    data_[pos] = std::move(moving);
  }

  Key key_;
  std::vector<T> data_;
};

}  // namespace velmarind::tree::builder
