#include "foundation/gil_release.h"

#include <unistd.h>

namespace fxlink::gil {

void restore(PyThreadState* saved, bool main_thread) {
    if (!main_thread && _Py_IsFinalizing()) {
        for (;;) pause();
    }
    PyEval_RestoreThread(saved);
}

}  // namespace fxlink::gil
