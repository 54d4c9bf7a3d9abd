// Interned key objects: one table of every field name the module uses, so no
// key string is built per access.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::keys {

#define FX_KEY(name) extern PyObject* name;
#define FX_KEY_AS(ident, text) extern PyObject* ident;
#include "records/key_names.def"
#undef FX_KEY
#undef FX_KEY_AS

// Interns every key; called once while the module is imported. -1 on error.
int init();

}  // namespace fxlink::keys
