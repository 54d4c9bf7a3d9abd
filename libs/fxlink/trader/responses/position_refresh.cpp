/*
 * Resolves the session behind `self`, then has the position views rebuilt from it.
 */
#include "trader/responses/position_refresh.h"

#include <pybind11/pybind11.h>

#include "trader/positions/position_views.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::responses {

void refresh_positions(PyObject* self, PyObject* instrument) {
    TraderSession* st = session_of(self);
    // A null session leaves its Python error set, which this throw carries to the caller.
    if (st == nullptr) throw py::error_already_set();
    positions::rebuild_positions(self, *st, instrument);
}

}  // namespace fxlink::trader::responses
