/*
 * Bridges to NumPy without its headers: it fetches the array API table from the `_ARRAY_API`
 * capsule and reads arrays through the leading fields of their objects. Inputs pass through
 * `extract`, which checks type, dimensionality, dtype and byte order and yields a view, and then
 * through `row_major`, which requires C-contiguous, aligned data. Any refusal raises TypeError
 * with a note saying what was expected and what came. Outputs move a vector into a capsule that
 * becomes the array's base, so the buffer lives as long as the array. A process-wide borrow
 * registry, changed only under the interpreter lock, refuses a borrow whose bytes overlap a write
 * borrow on the same owning object.
 */
#include "numpy.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "error/invariant.h"
#include "errors.h"

namespace velmarind::bindings::numpy {

namespace {

using npy_intp = Py_ssize_t;

// The leading fields of NumPy's array and dtype objects, the same in NumPy
// 1.x and 2.x.
struct DescrHead {
  PyObject ob_base;
  PyTypeObject* typeobj;
  char kind;
  char type;
  char byteorder;
  char former_flags;
  int type_num;
};

// Read only through `head`; the fields are found by position alone, so their order and types must
// match NumPy's own object layout.
struct ArrayHead {
  PyObject ob_base;
  char* data;
  int nd;
  npy_intp* dimensions;
  npy_intp* strides;
  PyObject* base;
  DescrHead* descr;
  int flags;
};

// Slots of the array API table.
constexpr int SLOT_ARRAY_TYPE = 2;
constexpr int SLOT_DESCR_FROM_TYPE = 45;
constexpr int SLOT_NEW_FROM_DESCR = 94;
constexpr int SLOT_GET_ENDIANNESS = 210;
constexpr int SLOT_SET_BASE_OBJECT = 282;
// The value `GetEndianness` must return for `api` to accept the table.
constexpr int CPU_LITTLE = 1;
// Bounds the `dims` and `strides` buffers in `wrap`, which refuses a longer shape before filling
// them.
constexpr int MAX_DIMS = 32;

using DescrFromType = PyObject* (*)(int);
using NewFromDescr = PyObject* (*)(PyTypeObject*, PyObject*, int, const npy_intp*, const npy_intp*, void*, int,
                                   PyObject*);
using SetBaseObject = int (*)(PyObject*, PyObject*);
using GetEndianness = int (*)();

static_assert(sizeof(long) == 8, "int64 arrays are read as NumPy's long");

// The table, and the capsule that keeps it alive, once per process. The
// cell is checked and filled with the interpreter lock held; the imports
// run without any lock of ours, and a duplicate found on storing is dropped.
std::atomic<void**> api_table{nullptr};
// The compare-exchange on this cell decides which thread's table is kept; `api_table` is stored
// only after it, with release order, so a thread that sees the table can use it at once.
std::atomic<PyObject*> api_capsule{nullptr};

// Clears whatever Python error the failed step left, so that only the InvariantError travels on.
[[noreturn]] void capsule_unreachable() {
  PyErr_Clear();
  throw InvariantError("Failed to access NumPy array API capsule");
}

// After the first success this just returns the cached table. Otherwise it imports numpy and
// parses `__version__` with `numpy.lib.NumpyVersion`. A major version of 2 or more selects
// `numpy._core.multiarray`, and 1 selects `numpy.core.multiarray`. It then takes the table from
// that module's `_ARRAY_API` capsule and checks that NumPy sees a little-endian machine. A failure
// at any step ends in `capsule_unreachable`. Needs the interpreter lock.
void** api() {
  if (void** table = api_table.load(std::memory_order_acquire)) return table;
  Ref numpy = Ref::steal_or_null(PyImport_ImportModule("numpy"));
  if (!numpy) capsule_unreachable();
  Ref version = Ref::steal_or_null(PyObject_GetAttrString(numpy.get(), "__version__"));
  Ref lib = Ref::steal_or_null(PyImport_ImportModule("numpy.lib"));
  Ref parser = lib ? Ref::steal_or_null(PyObject_GetAttrString(lib.get(), "NumpyVersion")) : Ref();
  if (!version || !parser) capsule_unreachable();
  Ref parsed = Ref::steal_or_null(PyObject_CallFunctionObjArgs(parser.get(), version.get(), nullptr));
  Ref major_obj = parsed ? Ref::steal_or_null(PyObject_GetAttrString(parsed.get(), "major")) : Ref();
  if (!major_obj) capsule_unreachable();
  const long major = PyLong_AsLong(major_obj.get());
  // `PyLong_AsLong` can also return -1 as a real value, so only -1 with a pending error counts as
  // failure.
  if (major == -1 && PyErr_Occurred()) capsule_unreachable();
  const char* module_name = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  Ref multiarray = Ref::steal_or_null(PyImport_ImportModule(module_name));
  Ref capsule = multiarray ? Ref::steal_or_null(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API")) : Ref();
  if (!capsule || !PyCapsule_CheckExact(capsule.get())) capsule_unreachable();
  // A null name passes `PyCapsule_GetPointer` only for a capsule that was created without a name.
  auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (!table) capsule_unreachable();
  if (reinterpret_cast<GetEndianness>(table[SLOT_GET_ENDIANNESS])() != CPU_LITTLE) {
    throw InvariantError("module compiled as little endian, but detected different endianness at runtime");
  }
  PyObject* expected = nullptr;
  if (!api_capsule.compare_exchange_strong(expected, capsule.get(), std::memory_order_acq_rel)) {
    // Another thread stored first while the imports let it run; it stored
    // its table before giving up the interpreter lock. Ours is dropped.
    return api_table.load(std::memory_order_acquire);
  }
  // Releasing the Ref leaves its reference to `api_capsule`, so the capsule, and the table inside
  // it, stay alive for the rest of the process.
  capsule.release();  // kept for the life of the process
  api_table.store(table, std::memory_order_release);
  return table;
}

PyTypeObject* array_type() { return static_cast<PyTypeObject*>(api()[SLOT_ARRAY_TYPE]); }

const ArrayHead* head(PyObject* obj) { return reinterpret_cast<const ArrayHead*>(obj); }

// Only '>' is refused. '=', '<' and '|' all pass, and the endianness check in `api` ensures that
// '<' is native here.
bool native_order(char byteorder) { return byteorder != '>'; }

bool dtype_matches(const DescrHead* d, TypeNum want) {
  if (!native_order(d->byteorder)) return false;
  if (d->type_num == static_cast<int>(want)) return true;
  // int64 arrays may carry NumPy's long long type number (same width here).
  return want == TypeNum::Int64 && d->type_num == 9;
}

const char* type_name_of(TypeNum t) {
  switch (t) {
    case TypeNum::Bool: return "bool";
    case TypeNum::Int32: return "int32";
    case TypeNum::Int64: return "int64";
    case TypeNum::Float32: return "float32";
    case TypeNum::Float64: return "float64";
  }
  return "?";
}

// What an argument must be, for the note of a refused one.
std::string expected_text(TypeNum want, int dims) {
  // For example, Float32 with dims 2 gives "expected a C-contiguous float32 array with 2
  // dimensions"; ANY_DIMS adds no dimension text.
  std::string out = std::string("expected a C-contiguous ") + type_name_of(want) + " array";
  if (dims == 1) {
    out += " with 1 dimension";
  } else if (dims != ANY_DIMS) {
    out += " with " + std::to_string(dims) + " dimensions";
  }
  return out;
}

// Raises TypeError `message` with the note "{expected}, got {came}".
[[noreturn]] void refuse_with_note(const std::string& message, TypeNum want, int dims, const std::string& came) {
  // `raise_type_error` sets the Python error and throws PythonError; catching it here lets the
  // note join the pending exception before it is rethrown.
  try {
    raise_type_error(message);
  } catch (PythonError&) {
    add_note_to_current(expected_text(want, dims) + ", got " + came);
    throw;
  }
}

// Falls back to "unknown", clearing the error, if reading `dtype` or converting it with `str`
// fails, since the text only goes into a message.
std::string dtype_text(PyObject* array) {
  Ref dtype = Ref::steal_or_null(PyObject_GetAttrString(array, "dtype"));
  Ref text = dtype ? Ref::steal_or_null(PyObject_Str(dtype.get())) : Ref();
  if (!text) {
    PyErr_Clear();
    return "unknown";
  }
  return to_utf8(text.get());
}

// Hands `owner` (which frees the buffer when it dies) to a new array over
// `data`.
Ref wrap(void* data, PyObject* owner_raw, TypeNum type, std::size_t elsize, std::span<const std::size_t> shape,
         std::size_t length) {
  // Takes ownership before any check, so every later throw drops the owner and, with it, the
  // buffer.
  Ref owner = Ref::steal_or_null(owner_raw);
  if (!owner) {
    PyErr_Clear();
    throw InvariantError("Failed to create slice container");
  }
  const char* mismatch = nullptr;
  std::size_t product = 1;
  // An empty shape, more than MAX_DIMS extents, or a product that overflows all count as overflow.
  // For 12 values, shape [3, 4] passes; over 10 values it gives "too few values", and over 15 it
  // gives "incompatible shapes".
  bool overflow = shape.empty() || shape.size() > MAX_DIMS;
  for (std::size_t extent : shape) overflow = overflow || __builtin_mul_overflow(product, extent, &product);
  if (overflow || product > static_cast<std::size_t>(std::numeric_limits<npy_intp>::max())) {
    mismatch = "arithmetic overflow";
  } else if (product > length) {
    mismatch = "too few values";
  } else if (product != length) {
    mismatch = "incompatible shapes";
  }
  if (mismatch) errors::refuse(std::string("unexpected result shape: ") + mismatch);

  void** table = api();
  npy_intp dims[MAX_DIMS], strides[MAX_DIMS];
  const int nd = static_cast<int>(shape.size());
  npy_intp stride = static_cast<npy_intp>(elsize);
  // Strides are filled from the last axis backwards, so float32 with shape [3, 4] gets strides
  // [16, 4] in bytes, which is C order.
  for (int i = nd - 1; i >= 0; --i) {
    dims[i] = static_cast<npy_intp>(shape[static_cast<std::size_t>(i)]);
    strides[i] = stride;
    stride *= dims[i];  // no overflow: the byte size of a held vector
  }
  PyObject* descr = reinterpret_cast<DescrFromType>(table[SLOT_DESCR_FROM_TYPE])(static_cast<int>(type));
  if (!descr) throw PythonError{};
  // NewFromDescr takes the descriptor's reference, SetBaseObject the owner's.
  Ref array = Ref::steal(reinterpret_cast<NewFromDescr>(table[SLOT_NEW_FROM_DESCR])(
      array_type(), descr, nd, dims, strides, data, WRITEABLE, nullptr));
  // On success the owner becomes the array's base, so the buffer lasts until the array and every
  // view of it are gone.
  if (reinterpret_cast<SetBaseObject>(table[SLOT_SET_BASE_OBJECT])(array.get(), owner.release()) < 0) {
    throw PythonError{};
  }
  return array;
}

template <class Vector>
void free_vector(PyObject* capsule) {
  // The capsule's destructor. It deletes the vector that `hand_over` moved in, and the name must
  // match the one given to `PyCapsule_New`.
  delete static_cast<Vector*>(PyCapsule_GetPointer(capsule, "velmarind.buffer"));
}

template <class T, class Allocator>
Ref hand_over(std::vector<T, Allocator>&& values, TypeNum type, std::span<const std::size_t> shape) {
  using Vector = std::vector<T, Allocator>;
  if (values.data() == nullptr) values.reserve(1);  // NumPy allocates its own buffer for a null pointer
  // The vector moves to the heap, so its buffer keeps its address for as long as the capsule owns
  // it.
  auto* held = new Vector(std::move(values));
  PyObject* owner = PyCapsule_New(held, "velmarind.buffer", &free_vector<Vector>);
  if (!owner) {
    // Nothing else holds the vector yet, so it is freed here.
    delete held;
    PyErr_Clear();
    throw InvariantError("Failed to create slice container");
  }
  return wrap(held->data(), owner, type, sizeof(T), shape, held->size());
}

// ---------------------------------------------------------------------------
// Borrow registry

struct BorrowEntry {
  // Zero means no entry.
  std::uint64_t id;
  PyObject* base;         // not owned: the borrowing call holds the array, which holds its base
  std::uintptr_t lo, hi;  // bytes [lo, hi); empty for an empty array
  bool write;
};

// Changed only with the interpreter lock held.
std::vector<BorrowEntry> borrows;
// Starts at 1 because 0 is what `register_borrow` returns on a conflict and what an empty Borrow
// holds.
std::uint64_t next_borrow_id = 1;

// The object owning the array's memory: the end of its chain of array bases.
PyObject* base_of(PyObject* array) {
  // Follows `base` for as long as it is itself a NumPy array. The first base that is not an array
  // (such as a capsule from `hand_over`) is the owner, and an array with no base owns its own
  // memory.
  PyObject* obj = array;
  for (;;) {
    PyObject* base = head(obj)->base;
    if (!base || !PyObject_TypeCheck(base, array_type())) return base ? base : obj;
    obj = base;
  }
}

// The range covers every byte a strided array can touch: negative strides lower `lo`, positive
// ones raise `hi`, and `hi` adds one element. For float64 shape [3] with stride -8 at address d,
// this gives [d-16, d+8). An empty array keeps `lo` and `hi` equal to `data`.
BorrowEntry entry_of(PyObject* array, std::size_t elsize, bool write) {
  const ArrayHead* a = head(array);
  auto data = reinterpret_cast<std::uintptr_t>(a->data);
  std::uintptr_t lo = data, hi = data;
  bool empty = false;
  for (int i = 0; i < a->nd; ++i) empty = empty || a->dimensions[i] == 0;
  if (!empty) {
    // The array exists, so its extreme byte offsets fit the address space.
    std::intptr_t low = 0, high = 0;
    for (int i = 0; i < a->nd; ++i) {
      const std::intptr_t reach = static_cast<std::intptr_t>(a->dimensions[i] - 1) * a->strides[i];
      (reach < 0 ? low : high) += reach;
    }
    // The negative offset, converted to unsigned, wraps around so the sum is `data` plus `low`.
    lo = data + static_cast<std::uintptr_t>(low);
    hi = data + static_cast<std::uintptr_t>(high) + elsize;
  }
  // The id stays 0 until `register_borrow` assigns one.
  return {0, base_of(array), lo, hi, write};
}

// Two reads never conflict; otherwise a conflict needs the same owner and overlapping half-open
// ranges.
bool conflicts(const BorrowEntry& a, const BorrowEntry& b) {
  if (!a.write && !b.write) return false;
  if (a.base != b.base) return false;
  return a.lo < b.hi && b.lo < a.hi;
}

// Returns 0 at the first conflict with any live borrow and registers nothing; otherwise it stores
// the entry under the next id. The cost is linear in the number of live borrows.
std::uint64_t register_borrow(BorrowEntry e) {
  for (const BorrowEntry& other : borrows) {
    if (conflicts(e, other)) return 0;
  }
  e.id = next_borrow_id++;
  borrows.push_back(e);
  return e.id;
}

}  // namespace

// Drops this Borrow's own entry first, then takes the other's id and leaves the other at 0, so its
// release does nothing.
Borrow& Borrow::operator=(Borrow&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// Removes at most one entry, since ids are unique, and runs under the interpreter lock like every
// other change to `borrows`.
void Borrow::release() noexcept {
  if (id_ == 0) return;
  for (auto it = borrows.begin(); it != borrows.end(); ++it) {
    if (it->id == id_) {
      borrows.erase(it);
      break;
    }
  }
  id_ = 0;
}

// A read borrow fails only against a write borrow of overlapping bytes on the same owner; the
// refusal names the argument.
Borrow borrow_shared(PyObject* array, std::size_t elsize, const char* name) {
  const std::uint64_t id = register_borrow(entry_of(array, elsize, false));
  if (id == 0) errors::refuse(std::string(name) + " is being written by another call");
  return Borrow(id);
}

// A read-only array and an already-borrowed range both give a Borrow holding id 0, so the caller
// sees only that no write borrow was granted.
Borrow try_borrow_write(PyObject* array, std::size_t elsize) {
  if (!(head(array)->flags & WRITEABLE)) return Borrow();
  return Borrow(register_borrow(entry_of(array, elsize, true)));
}

// A native-order float64 array is used as it stands, strides included. Anything else goes through
// `numpy.asarray(obj, dtype=float64)`, and the result must pass the same check. Only one dimension
// is accepted. The stride is in bytes, as NumPy gives it, and the returned value holds the array
// so `data` stays valid.
StridedF64 strided_f64(PyObject* obj, const char* name) {
  Ref array;
  if (PyObject_TypeCheck(obj, array_type()) && dtype_matches(head(obj)->descr, TypeNum::Float64)) {
    array = Ref::borrow(obj);
  } else {
    Ref module = Ref::steal(PyImport_ImportModule("numpy"));
    Ref asarray = Ref::steal(PyObject_GetAttrString(module.get(), "asarray"));
    Ref f64 = Ref::steal(PyObject_GetAttrString(module.get(), "float64"));
    Ref positional = Ref::steal(PyTuple_Pack(1, obj));
    Ref keywords = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(keywords.get(), "dtype", f64.get()) < 0) throw PythonError{};
    array = Ref::steal(PyObject_Call(asarray.get(), positional.get(), keywords.get()));
    if (!PyObject_TypeCheck(array.get(), array_type()) ||
        !dtype_matches(head(array.get())->descr, TypeNum::Float64)) {
      raise_type_error(std::string(name) + " must convert to a float64 array");
    }
  }
  const ArrayHead* a = head(array.get());
  if (a->nd != 1) {
    const std::vector<std::size_t> shape(a->dimensions, a->dimensions + a->nd);
    raise_type_error(std::string(name) + " must be one-dimensional, got shape " + shape_text(shape));
  }
  StridedF64 v;
  v.data = a->data;
  v.stride = a->strides[0];
  v.size = static_cast<std::size_t>(a->dimensions[0]);
  v.array = std::move(array);
  return v;
}

// For example, "[2, 3]" for shape {2, 3} and "[]" for an empty shape.
std::string shape_text(std::span<const std::size_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

void refuse_layout(const std::string& message, TypeNum type, int dims, std::span<const std::size_t> shape,
                   int flags) {
  // A contiguous array that reaches here can only be misaligned, since `row_major` accepts
  // contiguous arrays that are aligned.
  const char* defect = (flags & C_CONTIGUOUS) ? "misaligned" : "not C-contiguous";
  refuse_with_note(message, type, dims,
                   std::string("an array of dtype ") + type_name_of(type) + " and shape " + shape_text(shape) +
                       " that is " + defect);
}

template <class T, int Dims>
ArrayView<T, Dims> extract(PyObject* obj) {
  constexpr TypeNum want = type_num_of<T>();
  if (!PyObject_TypeCheck(obj, array_type())) {
    const std::string type = type_name(obj);
    refuse_with_note("'" + type + "' object cannot be converted to 'PyArray<T, D>'", want, Dims,
                     "an object of type '" + type + "'");
  }
  const ArrayHead* a = head(obj);
  std::vector<std::size_t> shape(a->dimensions, a->dimensions + a->nd);
  auto came = [&] { return "an array of dtype " + dtype_text(obj) + " and shape " + shape_text(shape); };
  if (Dims != ANY_DIMS && a->nd != Dims) {
    refuse_with_note("dimensionality mismatch: from=" + std::to_string(a->nd) + ", to=" + std::to_string(Dims),
                     want, Dims, came());
  }
  if (!dtype_matches(a->descr, want)) {
    refuse_with_note("type mismatch: from=" + dtype_text(obj) + ", to=" + type_name_of(want), want, Dims, came());
  }
  ArrayView<T, Dims> view;
  view.array = Ref::borrow(obj);
  view.ndim = a->nd;
  view.shape = std::move(shape);
  view.flags = a->flags;
  view.data = reinterpret_cast<const T*>(a->data);
  return view;
}

template <class T, int Dims>
std::span<const T> row_major(const ArrayView<T, Dims>& a, const char* name) {
  // Contiguity is checked first. After that, an empty array yields an empty span without the
  // alignment check, while a non-empty one needs the aligned flag and a non-null data pointer.
  if (!(a.flags & C_CONTIGUOUS)) {
    refuse_layout(std::string(name) + " must be a C-contiguous array", type_num_of<T>(), Dims, a.shape, a.flags);
  }
  std::size_t count = 1;
  for (std::size_t extent : a.shape) count *= extent;  // the array exists, so no overflow
  if (count == 0) return {};
  if ((a.flags & ALIGNED) && a.data) return {a.data, count};
  refuse_layout("The given array is not contiguous or is misaligned.", type_num_of<T>(), Dims, a.shape, a.flags);
}

// A 1-D array counts as one column. For example, shape [5, 3] gives 15 values and 3 columns, shape
// [5] gives 5 values and 1 column, and 3-D is refused.
std::pair<std::span<const float>, std::size_t> row_major_vector_or_matrix(const ArrayView<float, ANY_DIMS>& a,
                                                                          const char* name) {
  std::size_t columns = 0;
  if (a.ndim == 1) {
    columns = 1;
  } else if (a.ndim == 2) {
    columns = a.shape[1];
  } else {
    errors::refuse(std::string(name) + " must be 1-D or 2-D, got shape " + shape_text(a.shape));
  }
  return {row_major(a, name), columns};
}

template <class T>
Ref to_numpy(std::vector<T>&& values, std::span<const std::size_t> shape) {
  // The vector's buffer becomes the array's memory without a copy, and the shape's product must
  // equal the vector's size.
  return hand_over(std::move(values), type_num_of<T>(), shape);
}

Ref to_numpy_int64(std::vector<std::uint64_t>&& values, std::span<const std::size_t> shape) {
  // The values are handed over as signed int64, so any above the int64 maximum read as negative in
  // the array.
  return hand_over(std::move(values), TypeNum::Int64, shape);
}

Ref to_numpy_bool(std::vector<std::uint8_t>&& values, std::span<const std::size_t> shape) {
  return hand_over(std::move(values), TypeNum::Bool, shape);
}

Ref to_numpy_int32(std::vector<std::uint32_t, data::UninitAllocator<std::uint32_t>>&& values,
                   std::span<const std::size_t> shape) {
  // The allocator stays part of the vector type, so the capsule destructor deletes the vector with
  // the type it was made with.
  return hand_over(std::move(values), TypeNum::Int32, shape);
}

// Only these element types and dimensions are instantiated for other files to use.
template ArrayView<float, 1> extract(PyObject*);
template ArrayView<float, 2> extract(PyObject*);
template ArrayView<float, ANY_DIMS> extract(PyObject*);
template ArrayView<std::int64_t, 1> extract(PyObject*);
template ArrayView<double, 1> extract(PyObject*);
template std::span<const float> row_major(const ArrayView<float, 1>&, const char*);
template std::span<const float> row_major(const ArrayView<float, 2>&, const char*);
template std::span<const float> row_major(const ArrayView<float, ANY_DIMS>&, const char*);
template std::span<const std::int64_t> row_major(const ArrayView<std::int64_t, 1>&, const char*);
template Ref to_numpy(std::vector<float>&&, std::span<const std::size_t>);
template Ref to_numpy(std::vector<double>&&, std::span<const std::size_t>);
template Ref to_numpy(std::vector<std::int32_t>&&, std::span<const std::size_t>);
template Ref to_numpy(std::vector<std::int64_t>&&, std::span<const std::size_t>);

}  // namespace velmarind::bindings::numpy
