// Interned keys of the names of CTP requests and callbacks, and of their arguments (records/keys.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::keys {

#define FX_KEY(name) extern PyObject* name;
#define FX_KEY_AS(ident, text) extern PyObject* ident;
#include "records/keys/calls.def"
#undef FX_KEY
#undef FX_KEY_AS

}  // namespace fxlink::keys
