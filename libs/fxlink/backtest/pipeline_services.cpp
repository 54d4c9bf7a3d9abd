#include "backtest/pipeline_services.h"

#include "backtest/answer_routing.h"
#include "backtest/book_lookups.h"
#include "backtest/position_views.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys/instruments.h"
#include "trader/session/refused_login_exit.h"
#include "trader/session/request_results.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::backtest {

BacktestPipeline::BacktestPipeline(PyObject* self, BacktestSession& st)
    : bt_(st), state_{trader::pipeline_state_of(self, *this, st, &st.stopping, nullptr)} {}

void BacktestPipeline::req_back(PyObject* data, PyObject* rtn) { backtest::req_back(bt_, data, rtn); }

// Through the session's own sendreq, both by keyword.
void BacktestPipeline::queue_request(PyObject* reqfuncname, PyObject* kw) {
    py::handle(state_.self).attr("sendreq")("reqfuncname"_a = py::handle(reqfuncname), "kw"_a = py::handle(kw));
}

PyObject* BacktestPipeline::own_request(PyObject* request_id) {
    PyObject* request = PyDict_GetItemWithError(bt_.ReqID.ptr(), request_id);
    if (request == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return request;
}

void BacktestPipeline::put_query_result(PyObject* request_id, PyObject* data) {
    trader::put_query_result(state_, request_id, data);
}

// get_position(InstrumentID, block=False): the record is built when
// missing; without an instrument nothing changes. An instrument whose record
// cannot be built (not in the table, a spread id without two listed legs)
// is logged and skipped, as the live session's rebuilds do, so an answer
// naming one does not end the response processor.
void BacktestPipeline::refresh_positions(PyObject* instrument) {
    if (instrument == Py_None || (PyUnicode_Check(instrument) && PyUnicode_GET_LENGTH(instrument) == 0)) return;
    try {
        position_of(bt_, instrument, false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_ValueError)) throw;
        session_log(
            bt_, stamps::long_form() + " -持仓合约不在合约表中,持仓记录未生成:" + values::text_of(instrument) + "\n");
    }
}

// get_trade_of_order: the order record's own trade list.
py::list BacktestPipeline::trades_of_order(PyObject* order_id) {
    py::object trades = backtest::trades_of_order(bt_, order_id);
    if (PyList_Check(trades.ptr())) return py::reinterpret_borrow<py::list>(trades);
    return py::list(trades);
}

void BacktestPipeline::store_instrument(PyObject* id, PyObject* record) {
    if (PyDict_SetItem(bt_.ProductPropertyDict.ptr(), id, record) < 0) throw py::error_already_set();
}

// The records whose ProductID names `product`, once each, from a snapshot
// of the table.
py::list BacktestPipeline::instruments_of_product(PyObject* product) {
    py::list found;
    py::list records(bt_.ProductPropertyDict.attr("values")());
    for (py::handle record : records) {
        if (!PyDict_Check(record.ptr())) continue;
        PyObject* named = PyDict_GetItemWithError(record.ptr(), keys::ProductID);
        if (named == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (values::equals(named, product)) found.append(record);
    }
    return found;
}

void BacktestPipeline::exit_refused_login() { trader::exit_at_once(1); }

}  // namespace fxlink::backtest
