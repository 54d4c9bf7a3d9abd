#include "trader/responses/book_pushes.h"

#include <pybind11/pybind11.h>

#include "trader/session/answer_routing.h"

namespace py = pybind11;

namespace fxlink::trader::responses {

void push(TraderSession& st, PyObject* kind, PyObject* payload) { push_copy(st, kind, payload); }

}  // namespace fxlink::trader::responses
