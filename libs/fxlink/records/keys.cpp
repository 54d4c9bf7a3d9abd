/*
 * Expands the key list twice: first to define each key as a null pointer, then to fill it with
 * interned text.
 */
#include "records/keys.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::keys {

#define FX_KEY(name) PyObject* name = nullptr;
#define FX_KEY_AS(ident, text) PyObject* ident = nullptr;
#include "records/keys/all.def"
#undef FX_KEY
#undef FX_KEY_AS

int init() {
// Keys already filled are skipped, so a call repeated after a failure resumes with those still
// null.
#define FX_KEY(name)                              \
    if (name == nullptr) {                        \
        name = PyUnicode_InternFromString(#name); \
        if (name == nullptr) return -1;           \
    }
#define FX_KEY_AS(ident, text)                    \
    if (ident == nullptr) {                       \
        ident = PyUnicode_InternFromString(text); \
        if (ident == nullptr) return -1;          \
    }
#include "records/keys/all.def"
#undef FX_KEY
#undef FX_KEY_AS
    return 0;
}

}  // namespace fxlink::keys
