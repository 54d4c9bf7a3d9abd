// Interned keys of CTP code values and other key texts that are no C++ identifiers (records/keys.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::keys {

#define FX_KEY(name) extern PyObject* name;
#define FX_KEY_AS(ident, text) extern PyObject* ident;
#include "records/keys/codes.def"
#undef FX_KEY
#undef FX_KEY_AS

}  // namespace fxlink::keys
