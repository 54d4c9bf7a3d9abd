/*
 * Sends a book's payload to the client, through push_copy for a TraderSession or as a built
 * message through req_back for a PipelineState.
 */
#include "trader/responses/book_pushes.h"

#include <pybind11/pybind11.h>

#include "trader/session/answer_routing.h"

namespace py = pybind11;

namespace fxlink::trader::responses {

void push(TraderSession& st, PyObject* kind, PyObject* payload) { push_copy(st, kind, payload); }

void push(PipelineState& st, PyObject* kind, PyObject* payload) {
    py::object message = py::reinterpret_steal<py::object>(push_message(kind, payload));
    // A null message leaves its Python error pending, rethrown here.
    if (!message) throw py::error_already_set();
    st.services.req_back(message.ptr(), Py_True);
}

}  // namespace fxlink::trader::responses
