#pragma once

// The NumPy array layer: read-only borrows of array arguments with exact dtype and dimension checks,
// and hand-over of native vectors to NumPy without copying.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "module/binding/errors.hpp"
#include "module/binding/python.hpp"

namespace corvane::py::binding {

inline constexpr const char* kArrayNotContiguous = "The given array is not contiguous or is misaligned.";

// Loads the NumPy C interface on first use; an interface that cannot be had is an internal failure.
void ensure_numpy();
// True for NumPy's boolean scalar type (loads NumPy's interface only when NumPy is already imported).
bool is_numpy_bool_scalar(PyObject* object);

// Element types an array argument may declare: bool, double, int8, int64, uint8, uint16, uint32, uint64.
template <class T>
inline constexpr bool kArrayElement =
    std::is_same_v<T, bool> || std::is_same_v<T, double> || std::is_same_v<T, std::int8_t> ||
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

namespace detail {

struct ArrayBorrow {
  PyObject* array = nullptr;  // borrowed reference: the argument outlives the call
  const std::byte* data = nullptr;
  int ndim = 0;
  std::array<Py_ssize_t, 4> shape{};
  std::array<Py_ssize_t, 4> strides{};  // in bytes
  std::size_t size = 0;
  bool c_contiguous = false;
  bool layout_ok = false;           // contiguous (either order) and aligned, or empty
  bool layout_checked = false;      // the layout step has run and passed; the elements may be read
  void* borrow_key = nullptr;       // entry of the process-wide borrow table, released with the borrow
  const char* parameter = nullptr;  // named in the layout step's note
};

// Checks type, dimensions and dtype of `object` and takes a shared borrow of it; the layout is only
// recorded (see ArrayRef::check_layout).
bool borrow_array(PyObject* object, int typenum, int ndim, ArrayBorrow& out);
// TypeError kArrayNotContiguous (with the parameter's note) unless the borrowed layout is readable.
bool check_array_layout(ArrayBorrow& borrow);
[[noreturn]] void fail_layout_unchecked(const ArrayBorrow& borrow);
void release_array(ArrayBorrow& borrow) noexcept;
template <class T>
int typenum_of();
template <>
int typenum_of<bool>();
template <>
int typenum_of<std::int8_t>();
template <>
int typenum_of<std::uint8_t>();
template <>
int typenum_of<std::int16_t>();
template <>
int typenum_of<std::uint16_t>();
template <>
int typenum_of<std::int32_t>();
template <>
int typenum_of<std::uint32_t>();
template <>
int typenum_of<std::int64_t>();
template <>
int typenum_of<std::uint64_t>();
template <>
int typenum_of<double>();

}  // namespace detail

// A read-only borrow of a NumPy array argument for the duration of a call. Two-dimensional (and
// higher) arrays are read in row-major order of their shape whatever their memory order.
//
// Conversion (`convert`, run by a declared parameter) checks kind, dimensions and dtype only; the
// layout ("The given array is not contiguous or is misaligned.") is a separate step the face runs with
// `binding::check_layout(...)` where its checks place it. Reading the elements before that step is a
// broken assumption (an internal failure), so a forgotten layout step cannot pass unnoticed.
template <class T>
class ArrayRef {
  static_assert(kArrayElement<T>, "unsupported array element type");

 public:
  ArrayRef() = default;
  ArrayRef(const ArrayRef&) = delete;
  ArrayRef& operator=(const ArrayRef&) = delete;
  ~ArrayRef() { detail::release_array(borrow_); }

  // Kind, dimensions and dtype of a declared parameter `parameter` (`ndim` declared dimensions).
  bool convert(PyObject* object, int ndim, const char* parameter) {
    borrow_.parameter = parameter;
    return detail::borrow_array(object, detail::typenum_of<T>(), ndim, borrow_);
  }
  // The layout step: false with TypeError set (noting the parameter) when not contiguous or misaligned.
  bool check_layout() { return borrow_.layout_checked || detail::check_array_layout(borrow_); }

  std::size_t size() const { return borrow_.size; }
  Py_ssize_t dim(int axis) const { return borrow_.shape[static_cast<std::size_t>(axis)]; }
  int ndim() const { return borrow_.ndim; }
  // True when the elements are laid out in row-major order, so that span() is available.
  bool row_major() const { return borrow_.c_contiguous || borrow_.size == 0; }
  // The elements as one row-major run; only when row_major().
  std::span<const T> span() const {
    require_layout();
    return {reinterpret_cast<const T*>(borrow_.data), row_major() ? borrow_.size : 0};
  }
  T at(Py_ssize_t i) const {
    require_layout();
    return load(i * borrow_.strides[0]);
  }
  T at(Py_ssize_t row, Py_ssize_t column) const {
    require_layout();
    return load(row * borrow_.strides[0] + column * borrow_.strides[1]);
  }
  // The elements in row-major logical order into `out` (cleared first, capacity kept).
  void copy_to(std::vector<T>& out) const {
    require_layout();
    out.clear();
    if (row_major()) {
      const std::span<const T> run = span();
      out.assign(run.begin(), run.end());
      return;
    }
    out.reserve(borrow_.size);
    std::array<Py_ssize_t, 4> index{};
    for (std::size_t n = 0; n < borrow_.size; ++n) {
      Py_ssize_t offset = 0;
      for (int axis = 0; axis < borrow_.ndim; ++axis) offset += index[axis] * borrow_.strides[axis];
      out.push_back(load(offset));
      for (int axis = borrow_.ndim - 1; axis >= 0; --axis) {
        if (++index[axis] < borrow_.shape[axis]) break;
        index[axis] = 0;
      }
    }
  }
  // The elements in row-major order: in place when laid out so, else gathered into `scratch` (e.g. a
  // Fortran-ordered array) with the interpreter lock held.
  std::span<const T> row_major_span(std::vector<T>& scratch) const {
    if (row_major()) return span();
    copy_to(scratch);
    return scratch;
  }
  PyObject* object() const { return borrow_.array; }

 private:
  void require_layout() const {
    if (!borrow_.layout_checked) [[unlikely]]
      detail::fail_layout_unchecked(borrow_);
  }
  T load(Py_ssize_t byte_offset) const {
    T value;
    __builtin_memcpy(&value, borrow_.data + byte_offset, sizeof(T));
    return value;
  }
  detail::ArrayBorrow borrow_;
};

// The elements as a new native vector: the one copy a face makes of a caller's array.
template <class T>
std::vector<T> copy_values(const ArrayRef<T>& array) {
  std::vector<T> values;
  array.copy_to(values);
  return values;
}

// Element types that can be handed over to NumPy.
template <class T>
inline constexpr bool kHandOverElement =
    std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double>;

namespace detail {

// Type-erased vector moved into the owner object that becomes the array's base.
struct VectorStorage {
  alignas(std::vector<double>) std::byte bytes[sizeof(std::vector<double>)];
  void (*destroy)(VectorStorage&);
};
PyObject* new_vector_owner(VectorStorage*& storage);
PyObject* wrap_owned_buffer(PyObject* owner, int typenum, void* data, std::size_t length, std::size_t itemsize);
int bool_typenum();

template <class T>
PyObject* hand_over_as(std::vector<T>&& values, int typenum) {
  static_assert(sizeof(std::vector<T>) == sizeof(std::vector<double>));
  ensure_numpy();
  VectorStorage* storage = nullptr;
  PyObject* owner = new_vector_owner(storage);
  if (owner == nullptr) return nullptr;
  auto* vector = new (storage->bytes) std::vector<T>(std::move(values));
  storage->destroy = [](VectorStorage& s) { std::launder(reinterpret_cast<std::vector<T>*>(s.bytes))->~vector(); };
  return wrap_owned_buffer(owner, typenum, vector->data(), vector->size(), sizeof(T));
}

}  // namespace detail

// Hands a native vector to NumPy without copying: a one-dimensional, writeable array over the vector's
// buffer whose base is the owner of the vector. The vector is consumed.
template <class T>
PyObject* hand_over(std::vector<T>&& values) {
  static_assert(kHandOverElement<T>, "unsupported hand-over element type");
  return detail::hand_over_as(std::move(values), detail::typenum_of<T>());
}

// The same for flags stored one byte each (0 or 1), handed over as a NumPy bool array.
PyObject* hand_over_bools(std::vector<std::uint8_t>&& flags);

// The two hand-overs of a result a face has just built: an array that cannot be made is an internal
// failure noting `context`.
template <class T>
PyObject* hand_over_or_fail(std::vector<T>&& values, const char* context) {
  PyObject* array = hand_over(std::move(values));
  if (array == nullptr) fail_internal_from_python(context);
  return array;
}
inline PyObject* hand_over_bools_or_fail(std::vector<std::uint8_t>&& flags, const char* context) {
  PyObject* array = hand_over_bools(std::move(flags));
  if (array == nullptr) fail_internal_from_python(context);
  return array;
}

}  // namespace corvane::py::binding
