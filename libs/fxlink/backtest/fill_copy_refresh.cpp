// The end of every fill of the backtest's trade-return processor: position
// pushes, the account recomputed when its snapshot is older than the fill
// (frozen funds, position margin, the fill's commission and the three profit
// sums over every detail), the trade push and the "trade" SaveTrigger.
#include "backtest/answer_routing.h"
#include "backtest/fill_copy.h"
#include "backtest/mapping_access.h"
#include "foundation/held_lock.h"
#include "records/keys/account.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/session.h"
#include "records/python_numbers.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace num = records::numbers;

// A query the backtest's request builder is handed and drops: nobody waits
// for it and it is not logged.
void requery(const FillCopy& f, PyObject* name, PyObject* instrument_id) {
    py::dict kw;
    if (instrument_id != nullptr) kw[py::handle(keys::InstrumentID)] = py::handle(instrument_id);
    kw[py::handle(keys::no_back)] = py::handle(Py_True);
    kw[py::handle(keys::no_log)] = py::handle(Py_True);
    py::handle(f.self).attr("sendreq")(py::arg("reqfuncname") = py::handle(name), py::arg("kw") = kw);
}

// The account snapshot is older than the fill: its local_timestamp is
// earlier than `t`, or it has none (missing or None).
bool snapshot_older_than(const py::handle& account, double t) {
    PyObject* stamp = PyObject_GetItem(account.ptr(), keys::local_timestamp);
    if (stamp == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    py::object held = py::reinterpret_steal<py::object>(stamp);
    if (held.is_none()) return true;
    py::float_ when(t);
    return num::less(held.ptr(), when.ptr());
}

}  // namespace

void refresh_after_fill(FillCopy& f) {
    BacktestSession& st = *f.st;
    py::handle self(f.self);
    for (const py::object& instrument : f.legs_symbols.items()) {
        py::object position = self.attr("get_position")(py::arg("InstrumentID") = instrument, py::arg("_ctp") = true);
        py::dict payload;
        payload[instrument] = position;
        push(st, keys::pos, payload.ptr());
        requery(f, keys::ReqQryInvestorPosition, instrument.ptr());
    }
    py::handle account = st.AccountDict;
    if (snapshot_older_than(account, f.t)) {
        set_item(account, keys::FrozenMargin, self.attr("get_frozen_margin")(py::arg("block") = true));
        set_item(account, keys::FrozenCommission, self.attr("get_frozen_commission")(py::arg("block") = true));
        set_item(account, keys::CurrMargin, self.attr("get_pos_margin")());
        py::object commission = self.attr("get_trade_commission")(item(f.rsp, keys::InstrumentID),
                                                                  item(f.rsp, keys::TradeID), py::arg("block") = true);
        set_item(account, keys::Commission, num::add(item(account, keys::Commission), commission));
        {
            locks::HeldLock lock(st.data_lock);
            PyObject* snapshot = PyDict_Values(st.PositionDetailDict.ptr());
            if (snapshot == nullptr) throw py::error_already_set();
            py::list details = py::reinterpret_steal<py::list>(snapshot);
            PyObject* const sums[] = {keys::CloseProfitByDate, keys::PositionProfitByDate, keys::PositionProfitByTrade};
            PyObject* const targets[] = {keys::CloseProfit, keys::PositionProfit, keys::float_profit};
            for (int i = 0; i < 3; ++i) {
                py::object total = py::int_(0);
                for (py::handle d : details) total = num::add(total, item(d, sums[i]));
                set_item(account, targets[i], total);
            }
        }
        push(st, keys::account, account.attr("to_dict")().ptr());
        if (snapshot_older_than(account, f.t)) set_item(account, keys::local_timestamp, py::float_(f.t));
    }
    requery(f, keys::ReqQryTradingAccount, nullptr);
    py::dict trades;
    trades[f.trade_id] = f.rsp;
    push(st, keys::trade, trades.ptr());
    st.save_data_queue.attr("put_nowait")(py::handle(keys::trade));
}

}  // namespace fxlink::backtest
