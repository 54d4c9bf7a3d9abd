/*
 * Compares by identity first and by text second, so an equal string from elsewhere also counts.
 */
#include "foundation/stop_sentinel.h"

#include "records/keys/session.h"

namespace fxlink {

PyObject* stop_sentinel() { return keys::exception; }

bool is_stop_sentinel(PyObject* item) {
    if (item == keys::exception) return true;
    if (!PyUnicode_Check(item)) return false;
    return PyUnicode_Compare(item, keys::exception) == 0;
}

}  // namespace fxlink
