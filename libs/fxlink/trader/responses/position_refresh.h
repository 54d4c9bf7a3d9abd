// The response processor's refresh of the position views (_Position):
// get_position(InstrumentID, block=False, _ctp=True), which never waits for a
// query. The position views are a method of their own subsystem; a session
// that has no get_position yet leaves _Position as it is.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader::responses {

// `instrument` "" refreshes every instrument held. Raises
// pybind11::error_already_set with what get_position raised.
void refresh_positions(PyObject* self, PyObject* instrument);

}  // namespace fxlink::trader::responses
