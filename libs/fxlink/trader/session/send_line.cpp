/*
 * Formats the log text of one request. The two public functions differ only in where the outcome
 * text comes from and share one private formatter, so sent and unsent requests read alike.
 */
#include "trader/session/send_line.h"

#include "foundation/host.h"
#include "foundation/tables.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

std::string line(PyObject* operation, const std::string& outcome, PyObject* request_id, PyObject* record) {
    return stamps::long_form() + " -" + values::text_of(operation) + ":" + outcome + ",nRequestID:" + values::text_of(request_id) +
           ",参数:" + values::text_of(record) + "\n";
}

}  // namespace

std::string send_line(PyObject* operation, PyObject* code, PyObject* request_id, PyObject* record) {
    py::object table = host().module.attr("error");
    // The table is fetched from the host module at every call, so a table replaced at run time
    // counts from the next line.
    return line(operation, tables::error_text(table.ptr(), code).cast<std::string>(), request_id, record);
}

std::string released_line(PyObject* operation, PyObject* request_id, PyObject* record) {
    return line(operation, "交易接口已释放,未发送", request_id, record);
}

}  // namespace fxlink::trader
