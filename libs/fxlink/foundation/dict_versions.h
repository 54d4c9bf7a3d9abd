// The version tag CPython gives every dict: globally unique, and new on
// every change of the dict (an item set to another object, added or
// removed, a clear, an update). A native cache of what a dict held is still
// valid while the dict's tag is the one it was read at. A tag of 0 means
// "unknown": such a cache is never taken as valid.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "foundation/cpython_private.h"

namespace fxlink::dicts {

// The tag of an exact dict; 0 for any other object, whose reads a cache
// cannot vouch for (a subclass may compute its items), and where the
// interpreter's tags are not read (cpython_private.h). Call with the GIL held.
inline std::uint64_t version_of(PyObject* object) { return cpython::dict_version(object); }

}  // namespace fxlink::dicts
