// A number that changes whenever a dict's items are set or removed: the
// dict's own version tag (every change takes a new, process-wide unique
// value), so native indexes can tell whether a book or a record they follow
// was changed by anyone else. Where the interpreter keeps no tag, its size,
// which misses changes in place: kDictVersionTracksChanges says which.
// Call with the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace fxlink::values {

#if PY_VERSION_HEX < 0x030C0000
inline constexpr bool kDictVersionTracksChanges = true;
inline std::uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#else
inline constexpr bool kDictVersionTracksChanges = false;
inline std::uint64_t dict_version(PyObject* dict) { return static_cast<std::uint64_t>(PyDict_GET_SIZE(dict)); }
#endif

}  // namespace fxlink::values
