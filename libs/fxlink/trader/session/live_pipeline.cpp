#include "trader/session/live_pipeline.h"

#include <algorithm>

#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/session.h"
#include "trader/orders/alive_orders.h"
#include "trader/orders/order_book_index.h"
#include "trader/orders/order_risk.h"
#include "trader/orders/trades_of_order.h"
#include "trader/positions/position_views.h"
#include "trader/responses/product_index.h"
#include "trader/returns/orders_in_flight.h"
#include "trader/returns/trade_wake.h"
#include "trader/session/answer_routing.h"
#include "trader/session/api_guard.h"
#include "trader/session/login_chain_steps.h"
#include "trader/session/refused_login_exit.h"
#include "trader/session/request_builder.h"
#include "trader/session/request_results.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {

LivePipeline::LivePipeline(PyObject* self, TraderSession& st)
    : live_(st), state_{pipeline_state_of(self, *this, st, &st.stopping, &st.flow_control)} {}

void LivePipeline::req_back(PyObject* data, PyObject* rtn) { trader::req_back(live_, data, rtn); }

void LivePipeline::queue_request(PyObject* reqfuncname, PyObject* kw) { chain::queue_step(live_, reqfuncname, kw); }

PyObject* LivePipeline::own_request(PyObject* request_id) {
    if (!is_local_request(live_, request_id, keys::req)) return nullptr;
    PyObject* request = PyDict_GetItemWithError(live_.ReqID.ptr(), request_id);
    if (request == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return request;
}

void LivePipeline::put_query_result(PyObject* request_id, PyObject* data) {
    trader::put_query_result(live_, request_id, data);
}

void LivePipeline::refresh_positions(PyObject* instrument) {
    positions::rebuild_positions(state_.self, live_, instrument);
}

py::list LivePipeline::trades_of_order(PyObject* order_id) { return orders::trades_of_order(live_, order_id); }

bool LivePipeline::order_index_follows() { return live_.order_index->follows(live_.OrderDict.ptr()); }

// Each exact str InstrumentID of the book that the instrument table holds
// (those an order return writes the statistics line of). A failure is left
// to that line, which reports it.
void LivePipeline::prime_order_statistics() {
    py::dict instruments;
    PyObject *key, *record;
    Py_ssize_t pos = 0;
    while (PyDict_Next(live_.OrderDict.ptr(), &pos, &key, &record)) {
        PyObject* id = PyDict_Check(record) ? PyDict_GetItemWithError(record, keys::InstrumentID) : nullptr;
        if (id == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (PyUnicode_CheckExact(id) && PyDict_SetItem(instruments.ptr(), id, Py_None) < 0)
            throw py::error_already_set();
    }
    for (auto item : instruments) {
        const int listed = PyDict_Contains(live_.ProductPropertyDict.ptr(), item.first.ptr());
        if (listed < 0) throw py::error_already_set();
        if (listed == 0) continue;
        try {
            orders::order_risk(live_, item.first.ptr(), true);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

void LivePipeline::order_filed(PyObject* order_id, bool index_followed) {
    live_.order_index->stored(live_.OrderDict.ptr(), order_id, index_followed);
    orders::order_changed(live_, order_id);
    returns::order_answered(live_, order_id);
    returns::wake_parked_fills(live_);
}

// Only the login chain's own order query of the current connection settles:
// its answers are the broker's whole book after the line came back. A fault
// there is logged; the reload itself is done and the chain goes on.
void LivePipeline::orders_reloaded(PyObject* request_id) {
    const long long id = PyLong_Check(request_id) ? PyLong_AsLongLong(request_id) : -1;
    if (id == -1 && PyErr_Occurred()) PyErr_Clear();
    if (chain::step_of(live_, id) != chain::Step::current) return;
    try {
        returns::settle_after_reload(live_);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        session_log(live_,
                    stamps::long_form() + " -断线前报送的委托核对失败,错误信息:" + boundary::error_text(e) + "\n");
    }
}

void LivePipeline::store_instrument(PyObject* id, PyObject* record) { responses::store_instrument(live_, id, record); }

void LivePipeline::reindex_instrument(PyObject* id) { responses::reindex_instrument(live_, id); }

py::list LivePipeline::instruments_of_product(PyObject* product) {
    return responses::instruments_of_product(live_, product);
}

// Session and ReqQry of the limits dict from the front's packet and query
// rates, each at least 1; the dict is rewritten in place, so the flow
// control paces every later request by them.
void LivePipeline::apply_front_limits() {
    if (!py::hasattr(live_.CTradeApi, "GetFrontInfo")) return;
    py::object info = host().tdapi.attr("CThostFtdcFrontInfoField")();
    if (!call_api(live_, "GetFrontInfo", py::make_tuple(info))) return;  // the API is released
    const long long packets = info.attr("FTDPkgFreq").cast<long long>();
    const long long queries = info.attr("QryFreq").cast<long long>();
    py::object limits = live_.FTDmaxsize;
    limits[py::handle(keys::Session)] = py::int_(std::max(packets - 1, 1LL));
    limits[py::handle(keys::ReqQry)] = py::int_(std::max(queries - 1, 1LL));
}

bool LivePipeline::completes_login(PyObject* request_id) {
    const long long id = PyLong_AsLongLong(request_id);
    if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
    return chain::step_of(live_, id) == chain::Step::current;
}

void LivePipeline::exit_refused_login() { release_and_exit(live_); }

}  // namespace fxlink::trader
