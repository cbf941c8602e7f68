#include "module/binding/to_python.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::py::binding::detail {

namespace {

// Result keys are found by the address of their text: writers pass literals and entries of static
// tables, whose addresses hold the same text for the whole process. The text is compared as well, so a
// key written from a transient buffer is still right; it just gets a str of its own on each call.
// Only used with the interpreter lock held, as every result is built under it.
struct CachedKey {
  const char* address;
  const char* text;  // the UTF-8 of `name`, owned by it
  PyObject* name;    // interned; the reference is kept for the process
};

// About 360 key texts exist: 2048 slots keep probe runs short with room for more results.
constexpr unsigned kSlotBits = 11;
constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
constexpr std::size_t kProbes = 8;

CachedKey g_keys[kSlots];

std::size_t first_slot(const char* address) {
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
}

PyObject* cache_key(CachedKey& slot, const char* key) {
  PyObject* name = PyUnicode_InternFromString(key);
  if (name == nullptr) return nullptr;
  const char* text = PyUnicode_AsUTF8(name);
  if (text == nullptr) {
    Py_DECREF(name);
    return nullptr;
  }
  slot = {key, text, Py_NewRef(name)};
  return name;
}

}  // namespace

PyObject* dict_key(const char* key) {
  std::size_t slot = first_slot(key);
  for (std::size_t probe = 0; probe < kProbes; ++probe, slot = (slot + 1) % kSlots) {
    CachedKey& cached = g_keys[slot];
    if (cached.address == nullptr) return cache_key(cached, key);
    if (cached.address == key) {
      if (std::strcmp(cached.text, key) == 0) return Py_NewRef(cached.name);
      break;
    }
  }
  // A reused buffer, or a crowded neighbourhood: the key is made for this call only.
  return PyUnicode_InternFromString(key);
}

}  // namespace corvane::py::binding::detail
