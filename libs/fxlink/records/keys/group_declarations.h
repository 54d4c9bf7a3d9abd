// The declarations of one group of interned keys: a group header defines
// FX_KEY_GROUP as the path of its .def file, then includes this file, which
// declares each key of the group and forgets the name. Included once by each
// group header, hence no include guard.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::keys {

#define FX_KEY(name) extern PyObject* name;
#define FX_KEY_AS(ident, text) extern PyObject* ident;
#include FX_KEY_GROUP
#undef FX_KEY
#undef FX_KEY_AS

}  // namespace fxlink::keys

#undef FX_KEY_GROUP
