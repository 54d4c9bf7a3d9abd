// The response processor's refresh of the position views (_Position):
// get_position(InstrumentID, block=False, _ctp=True), which never waits for a
// query. An instrument whose record cannot be built is logged and keeps its
// last record, so an answer naming an unlisted instrument never ends the
// response processor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader::responses {

// `instrument` "" refreshes every instrument held. Raises
// pybind11::error_already_set for any other failure of the rebuild.
void refresh_positions(PyObject* self, PyObject* instrument);

}  // namespace fxlink::trader::responses
