/*
 * Holds the steps a sender takes around one CTP call. A queued item is unpacked, flow control is
 * asked before the send and told after it, and one log line gives the outcome. Each flow-control
 * step exists twice, once for a full session and once for a pipeline whose flow control may be
 * absent.
 */
#include "trader/session/sender_steps.h"

#include "foundation/host.h"
#include "foundation/shown_values.h"
#include "foundation/tables.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/flow_wait.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

std::string line(PyObject* operation, const std::string& outcome, PyObject* request_id, PyObject* record) {
    return stamps::long_form() + " -" + values::text_of(operation) + ":" + outcome +
           ",nRequestID:" + values::text_of(request_id) + ",参数:" + dailylog::shown(record) + "\n";
}

}  // namespace

PendingRequest unpack_pending(PyObject* item) {
    // PySequence_Size gives -1 with an error set when it fails, which also differs from 4 and
    // lands here; the clear below then leaves the TypeError as the one pending error.
    if (!PySequence_Check(item) || PySequence_Size(item) != 4) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "a PendingRequest has four elements");
        throw py::error_already_set();
    }
    py::sequence parts = py::reinterpret_borrow<py::sequence>(item);
    return {parts[0], parts[1], parts[2], parts[3]};
}

void wait_for_admission(TraderSession& st, PyObject* record) {
    // The stop flag goes in by address, so a change made during the wait can be seen.
    records::wait_for_flow(st.flow_control.ptr(), record, &st.stopping);
}

void count_sent_request(TraderSession& st, PyObject* record) {
    st.flow_control.attr("add_reqtime")(py::handle(record));
}

void wait_for_admission(PipelineState& st, PyObject* record) {
    // Three forms of absence count alike: no pointer, an empty object and None.
    if (st.flow_control == nullptr || !*st.flow_control || st.flow_control->is_none()) return;
    records::wait_for_flow(st.flow_control->ptr(), record, st.stopping);
}

void count_sent_request(PipelineState& st, PyObject* record) {
    if (st.flow_control == nullptr || !*st.flow_control || st.flow_control->is_none()) return;
    st.flow_control->attr("add_reqtime")(py::handle(record));
}

std::string send_line(PyObject* operation, PyObject* code, PyObject* request_id, PyObject* record) {
    py::object table = host().module.attr("error");
    return line(operation, tables::error_text(table.ptr(), code).cast<std::string>(), request_id, record);
}

std::string released_line(PyObject* operation, PyObject* request_id, PyObject* record) {
    return line(operation, "交易接口已释放,未发送", request_id, record);
}

std::string failed_line(PyObject* operation, const std::string& error, PyObject* request_id, PyObject* record) {
    return line(operation, "发送出错,未发送,错误信息:" + error, request_id, record);
}

}  // namespace fxlink::trader
