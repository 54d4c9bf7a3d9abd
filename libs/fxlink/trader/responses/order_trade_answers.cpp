// Answers of the order and trade queries (OnRspQryOrder, OnRspQryTrade).
// Orders are stored or merged into _OrderDict under FrontID_SessionID_OrderRef
// with their fills (trades_list) and average fill price (trade_price); trades
// into _TradeDict under ExchangeID_OrderSysID_TradeID with the loading
// session's FrontID_SessionID. The last answer logs, rebuilds the book's
// frame, pushes the whole book and writes its snapshot file; after the last
// order answer the session settles what it sent that never reached the
// broker (the live session, after its login chain's reload).
#include <pybind11/pybind11.h>

#include "foundation/values.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/trade_type.h"
#include "trader/orders/order_fill_summary.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/book_records.h"
#include "trader/responses/snapshot_files.h"
#include "trader/returns/order_returns.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

void push_book(PipelineState& st, PyObject* kind, const py::object& book) { push(st, kind, book.ptr()); }

}  // namespace

void on_order_answer(ResponseContext& ctx, const Answer& answer) {
    PipelineState& st = ctx.st;
    DataLock lock(st);
    if (carries_record(answer)) {
        PyObject* rsp = answer.rsp;
        py::str order_id = returns::order_id_of(rsp);
        if (PyDict_SetItem(rsp, keys::order_id, order_id.ptr()) < 0) throw py::error_already_set();
        const bool index_followed = st.services.order_index_follows();
        // Held: the fill summary's copies and sums can run a record's own code.
        const py::object held_order =
            py::reinterpret_borrow<py::object>(store_or_merge(st.OrderDict.ptr(), order_id.ptr(), rsp));
        PyObject* order = held_order.ptr();
        if (!values::equals(field(rsp, keys::OrderStatus), keys::unknown_status)) {
            // The backtest's lookup reads the order's own trade list: a record
            // without one (a new order) starts with an empty one.
            if (ctx.rules.new_orders_get_empty_trades && field_or_null(order, keys::trades_list) == nullptr &&
                PyDict_SetItem(order, keys::trades_list, py::list().ptr()) < 0)
                throw py::error_already_set();
            orders::attach_fill_summary(st, order, order_id.ptr());
        }
        st.services.order_filed(order_id.ptr(), index_followed);
    }
    if (!answer.is_last) return;
    log_line(st, " -查询委托单成功\n", false);
    // Before the snapshot and the push, which then hold the orders it keeps.
    st.services.orders_reloaded(answer.request_id);
    order_snapshot(st, ctx.order_csv, [&st] { push_book(st, keys::order, st.OrderDict); });
}

void on_trade_answer(ResponseContext& ctx, const Answer& answer) {
    PipelineState& st = ctx.st;
    DataLock lock(st);
    if (carries_record(answer)) {
        PyObject* rsp = answer.rsp;
        records::mend_trade_type(rsp);
        py::str trade_id = joined_fields(rsp, {keys::ExchangeID, keys::OrderSysID, keys::TradeID}, "_");
        if (PyDict_SetItem(rsp, keys::trade_id, trade_id.ptr()) < 0) throw py::error_already_set();
        PyObject* trade = store_or_merge(st.TradeDict.ptr(), trade_id.ptr(), rsp);
        py::str session = py::str("_").attr("join")(py::make_tuple(py::str(st.FrontID), py::str(st.SessionID)));
        if (PyDict_SetItem(trade, keys::FrontID_SessionID, session.ptr()) < 0) throw py::error_already_set();
    }
    if (!answer.is_last) return;
    log_line(st, " -查询成交单成功\n", false);
    trade_snapshot(st, ctx.trade_csv, false, [&st] { push_book(st, keys::trade, st.TradeDict); });
}

}  // namespace fxlink::trader::responses
