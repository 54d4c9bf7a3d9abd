// The version tag CPython gives every dict: globally unique, and new on
// every change of the dict (an item set to another object, added or
// removed, a clear, an update). A native cache of what a dict held is still
// valid while the dict's tag is the one it was read at. A tag of 0 means
// "unknown": such a cache is never taken as valid.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace fxlink::dicts {

// The tag of an exact dict; 0 for any other object, whose reads a cache
// cannot vouch for (a subclass may compute its items).
inline std::uint64_t version_of(PyObject* object) {
#if PY_VERSION_HEX < 0x030C0000
    if (object != nullptr && PyDict_CheckExact(object)) return reinterpret_cast<PyDictObject*>(object)->ma_version_tag;
#else
    (void)object;
#endif
    return 0;
}

// The same, read without the GIL, of a dict the caller holds a reference to
// (so that it cannot be freed meanwhile): a change being made at that moment
// may be missed, so it serves only as a hint that a later read with the GIL
// confirms.
inline std::uint64_t version_without_gil(PyObject* object) {
#if PY_VERSION_HEX < 0x030C0000
    if (object != nullptr && Py_TYPE(object) == &PyDict_Type)
        return __atomic_load_n(&reinterpret_cast<PyDictObject*>(object)->ma_version_tag, __ATOMIC_RELAXED);
#else
    (void)object;
#endif
    return 0;
}

}  // namespace fxlink::dicts
