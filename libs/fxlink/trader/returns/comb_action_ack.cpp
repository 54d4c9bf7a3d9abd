/*
 * Matches a combination action's return with the request in flight and releases whoever waits for
 * that request. acknowledge_local_action reads last_query and lets mismatch compare the request's
 * record with the return. It then either logs the reason for a mismatch, or fills in the record
 * and queues the acknowledgement. comb_action_acknowledged holds the number last acknowledged,
 * which is how a second return for the same request is recognised.
 */
#include "trader/returns/comb_action_ack.h"

#include <string>

#include "foundation/shown_values.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/keys/calls.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/responses/book_records.h"
#include "trader/returns/comb_rework.h"
#include "trader/session/code_tables.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

// table[record[key]] == rsp[key]; false when the record's word is not in the table.
bool same_code(PyObject* table, PyObject* request, PyObject* rsp, PyObject* key) {
    PyObject* word = PyDict_GetItemWithError(request, key);
    if (word == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // The request record holds a word where the return holds a code, so the word is translated
    // before the two are compared.
    PyObject* code = PyDict_GetItemWithError(table, word);
    if (code == nullptr) {
        // A TypeError means the word is unhashable. It counts as a word the table lacks, not as a
        // failure.
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return values::equals(code, return_field(rsp, key).ptr());
}

// A key the request lacks is a mismatch, while one the return lacks is compared as "".
bool same_value(PyObject* request, PyObject* rsp, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(request, key);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value != nullptr && values::equals(value, return_field(rsp, key).ptr());
}

// Why the query in flight is not the request of this return; empty when it is.
std::string mismatch(TraderSession& st, PyObject* rsp, long long n) {
    if (n == kNoRequest) return "无在途查询";
    if (n == st.comb_action_acknowledged.load()) return "在途申请已确认过";
    py::int_ number(n);
    PyObject* request = PyDict_GetItemWithError(st.ReqID.ptr(), number.ptr());
    if (request == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return "在途查询无请求记录";
    }
    // The fields of an ended request could still agree with the return, so matching them is not
    // enough: the request must still be on the road.
    if (!flag_set(request, keys::on_road)) return "申请已不在途(已超时或已结束)";
    PyObject* name = PyDict_GetItemWithError(request, keys::reqfuncname);
    if (name == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (name == nullptr || !values::equals(name, keys::ReqCombActionInsert)) return "在途查询不是申请组合";
    // InstrumentID and Volume are compared as they stand, Direction and CombDirection through
    // their code tables. One difference is enough to withhold the acknowledgement.
    if (!same_value(request, rsp, keys::InstrumentID) || !same_code(direction_table(), request, rsp, keys::Direction) ||
        !same_code(comb_direction_table(), request, rsp, keys::CombDirection) ||
        !same_value(request, rsp, keys::Volume))
        return "在途申请的合约、方向、组合方向或数量与回报不符";
    return "";
}

}  // namespace

void acknowledge_local_action(TraderSession& st, const OrderSideRecord& r, bool accepted) {
    const long long n = st.last_query.load();
    const std::string why = mismatch(st, r.rsp, n);
    if (!why.empty()) {
        responses::log_line(st,
                            " -本端申请组合回报未确认在途请求(" + why + "),nRequestID:" + std::to_string(n) +
                                ",回报:" + dailylog::shown(r.rsp) + "\n",
                            true);
        return;
    }
    // None stands for success; a rejection replaces it with a dict whose ErrorID is 1.
    py::object info = py::none();
    if (!accepted) {
        py::dict error;
        error[py::handle(keys::ErrorID)] = py::int_(1);
        error[py::handle(keys::ErrorMsg)] = return_field(r.rsp, keys::StatusMsg);
        info = error;
    }
    py::int_ number(n);
    set_key(r.record, keys::pRspInfo, info.ptr());
    set_key(r.record, keys::bIsLast, Py_True);
    set_key(r.record, keys::nRequestID, number.ptr());
    py::dict ack;
    ack[py::handle(keys::nRequestID)] = number;
    ack[py::handle(keys::bIsLast)] = py::handle(Py_True);
    ack[py::handle(keys::pRspInfo)] = info;
    // The number is marked before the put, so it is already recorded when a consumer sees the
    // acknowledgement.
    st.comb_action_acknowledged.store(n);
    if (workers::put(st.response_acks.ptr(), ack.ptr()) < 0) throw py::error_already_set();
}

}  // namespace fxlink::trader::returns
