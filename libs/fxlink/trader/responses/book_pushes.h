// Pushes of the response processor's branches: a PushMessage {kind: payload,
// "return": True} through ReqBack, delivered as a deep copy on rtn_queue.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "trader/session/pipeline_state.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::responses {

// Raises pybind11::error_already_set.
void push(PipelineState& st, PyObject* kind, PyObject* payload);
void push(TraderSession& st, PyObject* kind, PyObject* payload);

}  // namespace fxlink::trader::responses
