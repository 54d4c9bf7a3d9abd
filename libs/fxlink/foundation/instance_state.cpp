#include "foundation/instance_state.h"

namespace fxlink::state {

PyObject* core_key() {
    static PyObject* key = PyUnicode_InternFromString("_fxcore");
    return key;
}

}  // namespace fxlink::state
