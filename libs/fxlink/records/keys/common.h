// Interned keys of the fields that most CTP records carry (records/keys.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::keys {

#define FX_KEY(name) extern PyObject* name;
#define FX_KEY_AS(ident, text) extern PyObject* ident;
#include "records/keys/common.def"
#undef FX_KEY
#undef FX_KEY_AS

}  // namespace fxlink::keys
