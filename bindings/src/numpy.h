// Bulk numbers between the library and NumPy. Results leave as NumPy arrays
// that take over the result vector's buffer (no copy); inputs are taken as
// typed, read-only views of C-contiguous arrays and read in place. Every
// call into NumPy goes through its array API table, looked up once per
// process on first use. All functions need the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "data/uninit_allocator.h"
#include "py.h"

namespace velmarind::bindings::numpy {

// NumPy's type numbers of the element types in use.
enum class TypeNum : int {
  Bool = 0,
  Int32 = 5,
  Int64 = 7,
  Float32 = 11,
  Float64 = 12,
};

template <class T>
constexpr TypeNum type_num_of();
template <>
constexpr TypeNum type_num_of<float>() {
  return TypeNum::Float32;
}
template <>
constexpr TypeNum type_num_of<double>() {
  return TypeNum::Float64;
}
template <>
constexpr TypeNum type_num_of<std::int32_t>() {
  return TypeNum::Int32;
}
template <>
constexpr TypeNum type_num_of<std::int64_t>() {
  return TypeNum::Int64;
}

// NumPy's array flags read here.
inline constexpr int C_CONTIGUOUS = 0x1;
inline constexpr int ALIGNED = 0x100;
inline constexpr int WRITEABLE = 0x400;

// Any number of dimensions.
inline constexpr int ANY_DIMS = -1;

// A read-only view of an input array of element type T, checked to be a
// NumPy array of exactly that dtype (native byte order) and, unless
// ANY_DIMS, of `Dims` dimensions. Holds a reference to the array; the data
// stays valid while the view lives.
template <class T, int Dims>
struct ArrayView {
  Ref array;
  int ndim = 0;
  std::vector<std::size_t> shape;
  int flags = 0;
  const T* data = nullptr;
};

// The conversion of an argument to a typed view; raises TypeError for an
// object that is not an array, or of another dtype or dimensionality. Each
// of these errors, and every layout error below, carries a note that says
// what was expected and what came ("expected a C-contiguous float32 array
// with 2 dimensions, got an array of dtype float64 and shape [3, 2]").
template <class T, int Dims>
ArrayView<T, Dims> extract(PyObject* obj);

// The elements in row-major order, read in place. Raises TypeError
// "{name} must be a C-contiguous array" for any other layout.
template <class T, int Dims>
std::span<const T> row_major(const ArrayView<T, Dims>& a, const char* name);

// Raises TypeError `message` for an array of element type `type` and this
// shape whose layout cannot be read in place, noting what was expected (a
// C-contiguous array of `type`, of `dims` dimensions unless ANY_DIMS) and
// what came: an array that is not C-contiguous, or else misaligned.
[[noreturn]] void refuse_layout(const std::string& message, TypeNum type, int dims,
                                std::span<const std::size_t> shape, int flags);

// As row_major for an array of 1 or 2 dimensions, with its column count
// (1 for a vector). Any other dimensionality raises VelmarindError
// "{name} must be 1-D or 2-D, got shape [..]" before the layout check.
std::pair<std::span<const float>, std::size_t> row_major_vector_or_matrix(const ArrayView<float, ANY_DIMS>& a,
                                                                          const char* name);

// A new array over the vector's buffer (taken over, not copied), C order,
// of the given shape (1 to 32 extents whose product is the length).
template <class T>
Ref to_numpy(std::vector<T>&& values, std::span<const std::size_t> shape);
template <class T>
Ref to_numpy(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
  return to_numpy(std::move(values), std::span<const std::size_t>(shape.begin(), shape.size()));
}
// Row numbers as an int64 array over the vector's buffer (taken over);
// each value must be below 2^63.
Ref to_numpy_int64(std::vector<std::uint64_t>&& values, std::span<const std::size_t> shape);
// The same for flags: one byte per value, 0 or 1, as a `bool` array.
Ref to_numpy_bool(std::vector<std::uint8_t>&& values, std::span<const std::size_t> shape);
// Leaf ids as an int32 array over the vector's buffer (taken over); each
// value must be below 2^31, where uint32 and int32 share their bits.
Ref to_numpy_int32(std::vector<std::uint32_t, data::UninitAllocator<std::uint32_t>>&& values,
                   std::span<const std::size_t> shape);

// Per-row intervals (lower then upper, of float or double) as an (n, 2)
// array.
template <class Interval>
Ref intervals_to_numpy(std::vector<Interval>&& intervals) {
  using T = std::decay_t<decltype(intervals[0].lower)>;
  std::vector<T> flat;
  flat.reserve(2 * intervals.size());
  for (const Interval& i : intervals) {
    flat.push_back(i.lower);
    flat.push_back(i.upper);
  }
  const std::size_t n = intervals.size();
  std::vector<Interval>().swap(intervals);
  return to_numpy(std::move(flat), {n, std::size_t{2}});
}

// Borrow tracking: a process-wide registry of the array bytes that calls
// read or write with the interpreter lock released. Shared (read) borrows
// coexist; a write borrow conflicts with any borrow overlapping its bytes
// on the same base object. Taken, checked and released with the
// interpreter lock held only.
class Borrow {
 public:
  Borrow() = default;
  Borrow(Borrow&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Borrow& operator=(Borrow&& other) noexcept;
  ~Borrow() { release(); }
  // Gives the bytes back (the lock must be held); a second call does nothing.
  void release() noexcept;
  bool held() const noexcept { return id_ != 0; }

 private:
  friend Borrow borrow_shared(PyObject* array, std::size_t elsize, const char* name);
  friend Borrow try_borrow_write(PyObject* array, std::size_t elsize);
  explicit Borrow(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// A read borrow of `array` (elements of `elsize` bytes); raises
// VelmarindError "{name} is being written by another call" when a write
// borrow overlaps it.
Borrow borrow_shared(PyObject* array, std::size_t elsize, const char* name);
template <class T, int Dims>
Borrow borrow_shared(const ArrayView<T, Dims>& a, const char* name) {
  return borrow_shared(a.array.get(), sizeof(T), name);
}
// A write borrow; not held (held() false) when the array is not writeable
// or any borrow overlaps it.
Borrow try_borrow_write(PyObject* array, std::size_t elsize);

// The elements of a write-borrowed array in row-major order. An empty
// array gives an empty span; any other must be aligned and C-contiguous,
// else TypeError "The given array is not contiguous or is misaligned.".
template <class T, int Dims>
std::span<T> writable_elements(const ArrayView<T, Dims>& a) {
  std::size_t count = 1;
  for (std::size_t extent : a.shape) count *= extent;  // the array exists, so no overflow
  if (count == 0) return {};
  if (!(a.flags & C_CONTIGUOUS) || !(a.flags & ALIGNED) || !a.data) {
    refuse_layout("The given array is not contiguous or is misaligned.", type_num_of<T>(), Dims, a.shape, a.flags);
  }
  return {const_cast<T*>(a.data), count};
}

// A one-dimensional float64 vector walked by its stride.
struct StridedF64 {
  Ref array;  // keeps the data alive
  const char* data = nullptr;
  std::ptrdiff_t stride = 0;  // in bytes
  std::size_t size = 0;
  double operator[](std::size_t i) const noexcept {
    double v;
    std::memcpy(&v, data + static_cast<std::ptrdiff_t>(i) * stride, sizeof v);
    return v;
  }
};

// `obj` as a float64 vector: a native float64 array of one dimension is read
// in place (any strides); anything else goes through
// `numpy.asarray(obj, dtype=numpy.float64)` first, whose errors propagate.
// A result of another dimensionality raises TypeError "{name} must be
// one-dimensional, got shape [..]".
StridedF64 strided_f64(PyObject* obj, const char* name);

// The shape as written in messages: "[2, 3, 4]", "[]".
std::string shape_text(std::span<const std::size_t> shape);

}  // namespace velmarind::bindings::numpy
