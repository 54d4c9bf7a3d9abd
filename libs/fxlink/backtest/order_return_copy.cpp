// The backtest's order-return processor (_checkOnRtnOrder), which the session
// carries but does not start. Of the four callbacks routed to
// _OnRtnOrderqueue it files order returns in _OrderDict as the trading
// session does (the "order" SaveTrigger, the push), answers the request
// under the current _nRequestID when it is this order's insertion or
// cancellation (once each per run), hands the re-queries of a finished order
// to the backtest's empty sendreq, logs rejections and keeps rejected
// cancellations in _CancelOrderDict.
//
// Items taken before the login wait in arrival order; the StopSentinel ends
// the processor at once. An error ends it; what was written stays.
#include <set>
#include <string>

#include "backtest/answer_routing.h"
#include "backtest/mapping_access.h"
#include "backtest/return_copies.h"
#include "backtest/session_state.h"
#include "foundation/error_boundary.h"
#include "foundation/held_lock.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"
#include "trader/orders/order_book_index.h"
#include "trader/orders/order_codes.h"
#include "trader/returns/order_return_processor.h"
#include "trader/returns/order_returns.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

using trader::returns::order_id_of;
using trader::returns::same_name;

void queue_requery(PyObject* self, PyObject* name, PyObject* instrument_id) {
    py::dict kw;
    if (instrument_id != nullptr) kw[py::handle(keys::InstrumentID)] = py::handle(instrument_id);
    kw[py::handle(keys::no_back)] = py::handle(Py_True);
    kw[py::handle(keys::no_log)] = py::handle(Py_True);
    py::handle(self).attr("sendreq")(py::arg("reqfuncname") = py::handle(name), py::arg("kw") = kw);
}

class OrderReturnCopy {
public:
    OrderReturnCopy(PyObject* self, BacktestSession& st) : self_(self), st_(st) {}

    void handle(PyObject* record) {
        py::object rsp = item(record, keys::rsp);
        py::object info = item(record, keys::pRspInfo);
        py::object name = item(record, keys::reqfunc);
        const bool has_fields = trader::returns::has_fields(rsp.ptr());
        if (same_name(name.ptr(), keys::OnErrRtnOrderInsert)) {
            if (!has_fields) return;
            const std::string line = rejection_line(" -OnErrRtnOrderInsert报单失败,错误信息:", rsp, info);
            locks::HeldLock lock(st_.data_lock);
            session_log(st_, line);
        } else if (same_name(name.ptr(), keys::OnErrRtnOrderAction)) {
            if (!has_fields) return;
            const std::string line = rejection_line(" -OnErrRtnOrderAction撤单失败,错误信息:", rsp, info);
            locks::HeldLock lock(st_.data_lock);
            session_log(st_, line);
            py::str order_id = order_id_of(rsp.ptr());
            set_item(rsp, keys::order_id, order_id);
            trader::returns::file_order_return(st_.CancelOrderDict.ptr(), order_id.ptr(), rsp.ptr(), [] {});
        } else if (same_name(name.ptr(), keys::OnRtnOrder)) {
            if (has_fields) order_return(rsp);
        }
    }

private:
    std::string rejection_line(const char* what, const py::object& rsp, const py::object& info) {
        return stamps::long_form() + what + values::text_of(item(info, keys::ErrorMsg)) +
               ",委托单信息:" + dailylog::shown(rsp) + "\n";
    }

    void order_return(const py::object& rsp) {
        py::str order_id;
        {
            locks::HeldLock lock(st_.data_lock);
            order_id = order_id_of(rsp.ptr());
            set_item(rsp, keys::order_id, order_id);
            PyObject* book = st_.OrderDict.ptr();
            trader::returns::file_order_return(
                book, order_id.ptr(), rsp.ptr(), [] {},
                [&] {
                    const bool indexed = st_.order_index->follows(book);
                    if (PyDict_SetItem(book, order_id.ptr(), rsp.ptr()) < 0) throw py::error_already_set();
                    st_.order_index->stored(book, order_id.ptr(), indexed);
                });
        }
        st_.save_data_queue.attr("put_nowait")(py::handle(keys::order));
        acknowledge(order_id, rsp);
        py::object status = item(rsp, keys::OrderStatus);
        if (trader::orders::is_finished_status(status.ptr())) {
            py::object instrument_id = item(rsp, keys::InstrumentID);
            queue_requery(self_, keys::ReqQryTradingAccount, nullptr);
            queue_requery(self_, keys::ReqQryInvestorPosition, instrument_id.ptr());
        }
        py::dict payload;
        payload[order_id] = item(st_.OrderDict, order_id.ptr());
        push(st_, keys::order, payload.ptr());
    }

    // The request under the current request number, when it is this order's
    // insertion or cancellation, is answered once: the order on _ReturnData
    // and its acknowledgement on _RoadOne. No request there, none answered.
    void acknowledge(const py::str& order_id, const py::object& rsp) {
        py::int_ number(st_.nRequestID.load());
        PyObject* request = dict_get(st_.ReqID, number.ptr());
        if (request == nullptr) return;
        py::object held = py::reinterpret_borrow<py::object>(request);
        PyObject* requested = PyMapping_Check(request) ? PyObject_GetItem(request, keys::order_id) : nullptr;
        if (requested == nullptr) {
            PyErr_Clear();
            return;
        }
        py::object requested_id = py::reinterpret_steal<py::object>(requested);
        if (!values::equals(requested_id, order_id)) return;
        py::object reqfunc = item(held, keys::reqfunc);
        const std::string id = order_id.cast<std::string>();
        std::set<std::string>* answered = nullptr;
        if (same_name(reqfunc.ptr(), keys::OrderInsert))
            answered = &inserts_;
        else if (same_name(reqfunc.ptr(), keys::OrderAction))
            answered = &cancels_;
        if (answered == nullptr || !answered->insert(id).second) return;
        py::dict result;
        result[order_id] = rsp;
        st_.unclaimed_query_results.attr("put")(result);
        py::dict ack;
        ack[py::handle(keys::nRequestID)] = number;
        ack[py::handle(keys::bIsLast)] = py::handle(Py_True);
        ack[py::handle(keys::pRspInfo)] = py::none();
        st_.response_acks.attr("put")(ack);
    }

    PyObject* self_;
    BacktestSession& st_;
    std::set<std::string> inserts_, cancels_;  // orders whose insertion / cancellation was answered
};

PyObject* check_on_rtn_order(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        OrderReturnCopy processor(self, st);
        return trader::returns::serve_order_returns(
            st, [] { return false; }, [&processor](PyObject* item) { processor.handle(item); });
    });
}

constexpr methods::Row kOrderReturnCopyRows[] = {
    {"_checkOnRtnOrder", methods::method<check_on_rtn_order>, {}, trader::returns::kCheckOnRtnOrderDoc},
};

}  // namespace

extern const methods::Table order_return_copy_methods{kOrderReturnCopyRows};

}  // namespace fxlink::backtest
