// Interned keys of trading-account fields and the account view (records/keys.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::keys {

#define FX_KEY(name) extern PyObject* name;
#define FX_KEY_AS(ident, text) extern PyObject* ident;
#include "records/keys/account.def"
#undef FX_KEY
#undef FX_KEY_AS

}  // namespace fxlink::keys
