#define CORVANE_NUMPY_OWNS_API
#include "module/binding/numpy.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "module/binding/array.hpp"
#include "module/binding/errors.hpp"

namespace corvane::py::binding {

namespace {

// ---- process-wide borrow table -------------------------------------------------------------------
// Read-only borrows of arrays are recorded in one table per process, published as a capsule on the
// numpy module so that every extension using this layer shares it. A borrow is keyed by the array's
// root base (the ndarray that owns the memory); a negative count marks a write borrow.

constexpr const char* kBorrowTableAttribute = "_corvane_array_borrow_table_v1";
constexpr const char* kBorrowTableCapsule = "corvane.array_borrow_table.v1";
constexpr std::uint64_t kBorrowTableVersion = 1;

struct BorrowTableState {
  std::mutex mutex;
  std::vector<std::pair<void*, std::intptr_t>> entries;  // capacity kept between calls
};

struct BorrowTable {
  std::uint64_t version;
  void* state;
  int (*acquire_shared)(void* state, void* key);  // 0 taken, -1 write-borrowed elsewhere
  void (*release_shared)(void* state, void* key);
};

int acquire_shared(void* raw, void* key) {
  auto* state = static_cast<BorrowTableState*>(raw);
  std::lock_guard lock(state->mutex);
  for (auto& [entry_key, count] : state->entries) {
    if (entry_key != key) continue;
    if (count < 0) return -1;
    ++count;
    return 0;
  }
  state->entries.emplace_back(key, 1);
  return 0;
}

void release_shared(void* raw, void* key) {
  auto* state = static_cast<BorrowTableState*>(raw);
  std::lock_guard lock(state->mutex);
  auto& entries = state->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first != key) continue;
    if (--entries[i].second == 0) {
      entries[i] = entries.back();
      entries.pop_back();
    }
    return;
  }
}

const BorrowTable* borrow_table() {
  static const BorrowTable* table = nullptr;
  if (table != nullptr) return table;
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy == nullptr) fail_internal_from_python("importing numpy");
  PyObject* capsule = PyObject_GetAttrString(numpy, kBorrowTableAttribute);
  if (capsule == nullptr) {
    PyErr_Clear();
    // Never destroyed: a thread ended while the process exits still releases its borrows on the way out.
    static BorrowTableState& own_state = *new BorrowTableState;
    static BorrowTable own_table{kBorrowTableVersion, &own_state, acquire_shared, release_shared};
    capsule = PyCapsule_New(&own_table, kBorrowTableCapsule, nullptr);
    if (capsule == nullptr || PyObject_SetAttrString(numpy, kBorrowTableAttribute, capsule) < 0) {
      Py_XDECREF(capsule);
      Py_DECREF(numpy);
      fail_internal_from_python("publishing the array borrow table");
    }
  }
  Py_DECREF(numpy);
  auto* found = static_cast<const BorrowTable*>(PyCapsule_GetPointer(capsule, kBorrowTableCapsule));
  Py_DECREF(capsule);  // the numpy module keeps the capsule alive
  if (found == nullptr) fail_internal_from_python("reading the array borrow table");
  if (found->version != kBorrowTableVersion) fail_internal("array borrow table has an unknown version");
  table = found;
  return table;
}

void* root_of(PyArrayObject* array) {
  PyObject* current = reinterpret_cast<PyObject*>(array);
  while (true) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
    if (base == nullptr || !PyArray_Check(base)) return current;
    current = base;
  }
}

PyTypeObject* vector_owner_type();

}  // namespace

// ---- NumPy interface ------------------------------------------------------------------------------

void ensure_numpy() {
  if (corvane_numpy_api != nullptr) return;
  // Imports the core multiarray module of the running NumPy (the 2.x layout, else the 1.x one), takes its
  // C interface from the published capsule and checks its ABI version, feature level and byte order.
  // Called directly rather than through the import_array macros, which print the reason to standard
  // error and replace it with a bare ImportError: here the reason becomes the failure's text.
  if (_import_array() < 0) {
    // The import keeps the table it found even when a check refuses it; a refused table must not be
    // taken as loaded by the next call.
    corvane_numpy_api = nullptr;
    fail_internal_from_python("NumPy C interface unavailable");
  }
}

bool is_numpy_bool_scalar(PyObject* object) {
  if (corvane_numpy_api == nullptr) {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "numpy") == nullptr) return false;
    ensure_numpy();
  }
  return PyObject_TypeCheck(object, &PyBoolArrType_Type) != 0;
}

namespace detail {

template <>
int typenum_of<bool>() {
  return NPY_BOOL;
}
template <>
int typenum_of<std::int8_t>() {
  return NPY_INT8;
}
template <>
int typenum_of<std::uint8_t>() {
  return NPY_UINT8;
}
template <>
int typenum_of<std::int16_t>() {
  return NPY_INT16;
}
template <>
int typenum_of<std::uint16_t>() {
  return NPY_UINT16;
}
template <>
int typenum_of<std::int32_t>() {
  return NPY_INT32;
}
template <>
int typenum_of<std::uint32_t>() {
  return NPY_UINT32;
}
template <>
int typenum_of<std::int64_t>() {
  return NPY_INT64;
}
template <>
int typenum_of<std::uint64_t>() {
  return NPY_UINT64;
}
template <>
int typenum_of<double>() {
  return NPY_FLOAT64;
}
int bool_typenum() { return NPY_BOOL; }

bool borrow_array(PyObject* object, int typenum, int ndim, ArrayBorrow& out) {
  ensure_numpy();
  if (!PyArray_Check(object)) {
    raise_not_instance(object, "ndarray");
    return false;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* wanted = PyArray_DescrFromType(typenum);
  const bool same_type = PyArray_NDIM(array) == ndim && PyArray_EquivTypes(PyArray_DESCR(array), wanted);
  Py_DECREF(wanted);
  if (!same_type) {
    raise_not_instance(object, "ndarray");
    return false;
  }
  const npy_intp size = PyArray_SIZE(array);
  const bool contiguous = PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
  out.layout_ok = size == 0 || (contiguous && PyArray_ISALIGNED(array) && PyArray_DATA(array) != nullptr);
  out.layout_checked = false;
  void* key = root_of(array);
  const BorrowTable* table = borrow_table();
  if (table->acquire_shared(table->state, key) < 0) {
    fail_internal("array argument is borrowed for writing elsewhere");
  }
  out.array = object;
  out.borrow_key = key;
  out.data = static_cast<const std::byte*>(PyArray_DATA(array));
  out.ndim = ndim;
  for (int axis = 0; axis < ndim; ++axis) {
    out.shape[static_cast<std::size_t>(axis)] = PyArray_DIM(array, axis);
    out.strides[static_cast<std::size_t>(axis)] = PyArray_STRIDE(array, axis);
  }
  out.size = static_cast<std::size_t>(size);
  out.c_contiguous = PyArray_IS_C_CONTIGUOUS(array);
  return true;
}

bool check_array_layout(ArrayBorrow& borrow) {
  if (!borrow.layout_ok) {
    PyErr_SetString(PyExc_TypeError, kArrayNotContiguous);
    if (borrow.parameter != nullptr) add_processing_note(borrow.parameter);
    return false;
  }
  borrow.layout_checked = true;
  return true;
}

void fail_layout_unchecked(const ArrayBorrow& borrow) {
  fail_internal(std::string("array argument read before its layout step: ") +
                (borrow.parameter != nullptr ? borrow.parameter : "(unnamed)"));
}

void release_array(ArrayBorrow& borrow) noexcept {
  if (borrow.borrow_key == nullptr) return;
  const BorrowTable* table = borrow_table();
  table->release_shared(table->state, borrow.borrow_key);
  borrow.borrow_key = nullptr;
}

// ---- hand-over ------------------------------------------------------------------------------------

struct VectorOwner {
  PyObject_HEAD VectorStorage storage;
};

PyObject* new_vector_owner(VectorStorage*& storage) {
  PyTypeObject* type = vector_owner_type();
  PyObject* owner = type->tp_alloc(type, 0);
  if (owner == nullptr) return nullptr;
  auto* typed = reinterpret_cast<VectorOwner*>(owner);
  typed->storage.destroy = nullptr;
  storage = &typed->storage;
  return owner;
}

PyObject* wrap_owned_buffer(PyObject* owner, int typenum, void* data, std::size_t length, std::size_t itemsize) {
  static std::uint64_t empty_buffer = 0;  // a valid address for zero-length arrays
  npy_intp dims[1] = {static_cast<npy_intp>(length)};
  npy_intp strides[1] = {static_cast<npy_intp>(itemsize)};
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(typenum), 1, dims, strides,
                                         data != nullptr ? data : &empty_buffer, NPY_ARRAY_CARRAY, nullptr);
  if (array == nullptr) {
    Py_DECREF(owner);
    return nullptr;
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) < 0) {  // steals owner
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

}  // namespace detail

PyObject* hand_over_bools(std::vector<std::uint8_t>&& flags) {
  return detail::hand_over_as(std::move(flags), NPY_BOOL);
}

namespace {

void vector_owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<detail::VectorOwner*>(self);
  if (owner->storage.destroy != nullptr) owner->storage.destroy(owner->storage);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* vector_owner_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(vector_owner_dealloc)},
      {Py_tp_doc, const_cast<char*>("Owner of a native buffer viewed by NumPy arrays.")},
      {0, nullptr},
  };
  static PyType_Spec spec = {"_corvane_native.NativeVectorOwner", sizeof(detail::VectorOwner), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* created = PyType_FromSpec(&spec);
  if (created == nullptr) fail_internal_from_python("failed to create type object for NativeVectorOwner");
  type = reinterpret_cast<PyTypeObject*>(created);
  return type;
}

}  // namespace

}  // namespace corvane::py::binding
