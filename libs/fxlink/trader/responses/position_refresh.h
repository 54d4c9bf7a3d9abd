// Rebuilds position records on the response processor's thread through the
// session's position view get_position, always with block=False and
// _ctp=True, so that no rate query is waited for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::trader::responses {

// get_position(InstrumentID=instrument_id, block=False, _ctp=True) on the
// session `self`. Until the session class carries get_position (the position
// views are not part of this build yet) nothing is rebuilt and the caller
// goes on with _Position as it stands. Raises pybind11::error_already_set
// when get_position raises.
void refresh_positions(PyObject* self, PyObject* instrument_id);

}  // namespace fxlink::trader::responses
