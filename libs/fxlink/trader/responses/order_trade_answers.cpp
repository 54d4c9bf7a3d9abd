// Answers of the order and trade queries (OnRspQryOrder, OnRspQryTrade).
// Orders are stored or merged into _OrderDict under FrontID_SessionID_OrderRef
// with their fills (trades_list) and average fill price (trade_price); trades
// into _TradeDict under ExchangeID_OrderSysID_TradeID with the loading
// session's FrontID_SessionID. The last answer logs, rebuilds the book's
// frame, pushes the whole book and writes its snapshot file.
#include <pybind11/pybind11.h>

#include "foundation/values.h"
#include "records/keys.h"
#include "trader/orders/trades_of_order.h"
#include "trader/responses/answer_branches.h"
#include "trader/responses/book_records.h"
#include "trader/responses/combination_legs.h"
#include "trader/responses/snapshot_files.h"
#include "trader/session/answer_routing.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

py::object number_op(binaryfunc op, const py::object& a, PyObject* b) {
    PyObject* r = op(a.ptr(), b);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Sum of Volume × Price over the trades (of one instrument when `only` is set).
py::object traded_amount(const py::list& trades, PyObject* only) {
    py::object total = py::int_(0);
    for (py::handle trade : trades) {
        if (only != nullptr && !values::equals(field(trade.ptr(), keys::InstrumentID), only)) continue;
        py::object amount =
            number_op(PyNumber_Multiply, py::reinterpret_borrow<py::object>(field(trade.ptr(), keys::Volume)),
                      field(trade.ptr(), keys::Price));
        total = number_op(PyNumber_Add, total, amount.ptr());
    }
    return total;
}

// The order's fills and average fill price: an ordinary order's amount over
// its traded volume; a combination's first-leg amount less its second-leg
// amount, over the traded volume. A combination id that does not name two
// legs gets no trade_price (logged).
void attach_trades(TraderSession& st, PyObject* order, PyObject* order_id) {
    py::list trades = orders::trades_of_order(st, order_id);
    if (PyDict_SetItem(order, keys::trades_list, trades.ptr()) < 0) throw py::error_already_set();
    if (py::len(trades) == 0) return;
    PyObject* instrument_id = field(order, keys::InstrumentID);
    py::object amount;
    if (is_combination_id(instrument_id)) {
        auto legs = combination_legs(instrument_id);
        if (!legs) {
            log_line(st,
                     " -组合委托单合约代码不是两腿组合,不计算成交均价,order_id:" + values::text_of(order_id) +
                         ",合约:" + values::text_of(instrument_id) + "\n",
                     true);
            return;
        }
        amount = number_op(PyNumber_Subtract, traded_amount(trades, legs->first.ptr()),
                           traded_amount(trades, legs->second.ptr()).ptr());
    } else {
        amount = traded_amount(trades, nullptr);
    }
    py::object price = number_op(PyNumber_TrueDivide, amount, field(order, keys::VolumeTraded));
    if (PyDict_SetItem(order, keys::trade_price, price.ptr()) < 0) throw py::error_already_set();
}

// The NUL character some fronts answer as TradeType.
PyObject* nul_character() {
    static PyObject* nul = PyUnicode_FromStringAndSize("\0", 1);
    return nul;
}

void push_book(TraderSession& st, PyObject* kind, const py::object& book) {
    py::object message = py::reinterpret_steal<py::object>(push_message(kind, book.ptr()));
    if (!message) throw py::error_already_set();
    req_back(st, message.ptr(), Py_True);
}

}  // namespace

void on_order_answer(ResponseContext& ctx, const Answer& answer) {
    TraderSession& st = ctx.st;
    DataLock lock(st);
    if (carries_record(answer)) {
        PyObject* rsp = answer.rsp;
        py::str order_id = joined_fields(rsp, {keys::FrontID, keys::SessionID, keys::OrderRef}, "_");
        if (PyDict_SetItem(rsp, keys::order_id, order_id.ptr()) < 0) throw py::error_already_set();
        PyObject* order = store_or_merge(st.OrderDict.ptr(), order_id.ptr(), rsp);
        if (!values::equals(field(rsp, keys::OrderStatus), keys::unknown_status))
            attach_trades(st, order, order_id.ptr());
    }
    if (!answer.is_last) return;
    log_line(st, " -查询委托单成功\n", false);
    order_snapshot(st, ctx.order_csv, [&st] { push_book(st, keys::order, st.OrderDict); });
}

void on_trade_answer(ResponseContext& ctx, const Answer& answer) {
    TraderSession& st = ctx.st;
    DataLock lock(st);
    if (carries_record(answer)) {
        PyObject* rsp = answer.rsp;
        PyObject* trade_type = field_or_null(rsp, keys::TradeType);
        if (trade_type != nullptr && values::equals(trade_type, nul_character()) &&
            PyDict_SetItem(rsp, keys::TradeType, keys::zero_code) < 0)
            throw py::error_already_set();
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
