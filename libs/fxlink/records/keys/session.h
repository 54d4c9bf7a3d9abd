// Interned keys of login arguments and session attributes (records/keys.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::keys {

#define FX_KEY(name) extern PyObject* name;
#define FX_KEY_AS(ident, text) extern PyObject* ident;
#include "records/keys/session.def"
#undef FX_KEY
#undef FX_KEY_AS

}  // namespace fxlink::keys
