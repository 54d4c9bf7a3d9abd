// The line both senders write for each request they send.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::trader {

// "{now} -{operation}:{text of the return code},nRequestID:{n},参数:{record}\n";
// the code's text comes from the module table `error` ("未知错误" when absent).
std::string send_line(PyObject* operation, PyObject* code, PyObject* request_id, PyObject* record);

// The same line for a request that was not sent because the CTP API has been
// released.
std::string released_line(PyObject* operation, PyObject* request_id, PyObject* record);

}  // namespace fxlink::trader
