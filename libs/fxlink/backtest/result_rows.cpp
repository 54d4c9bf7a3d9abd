#include "backtest/result_rows.h"

#include "backtest/mapping_access.h"
#include "foundation/host.h"
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/session.h"
#include "records/record_fields.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// A deep copy of the account overlaid by `order` and then by `own`, as a dict.
// For records of the platform's record base (the usual case) the copy and
// the merges are made on their field dicts, as the base's own methods make
// them; anything else goes through those methods.
py::dict layered_row(BacktestSession& st, py::handle order, const py::dict& own) {
    PyObject* account = records::plain_record_fields(st.AccountDict.ptr());
    PyObject* layer = PyDict_CheckExact(order.ptr()) ? order.ptr() : records::plain_record_fields(order.ptr());
    if (account == nullptr || layer == nullptr)
        return host().deepcopy(st.AccountDict).attr("update")(order).attr("update")(own).attr("to_dict")();
    py::dict row = py::reinterpret_steal<py::dict>(records::deep_copy(account));
    if (!row) throw py::error_already_set();
    for (PyObject* merged : {layer, own.ptr()})
        if (PyDict_GET_SIZE(merged) > 0 && PyDict_Update(row.ptr(), merged) < 0) throw py::error_already_set();
    return row;
}

// round(row[key], places): Python's rounding, half to even on the exact value.
py::object rounded(const py::dict& row, PyObject* key, int places) {
    static PyObject* const round = PyDict_GetItemString(PyEval_GetBuiltins(), "round");  // borrowed, never freed
    PyObject* result = PyObject_CallFunction(round, "Oi", item(row, key).ptr(), places);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::dict first_row(BacktestSession& st) {
    py::dict own;
    for (PyObject* key : {keys::ctp_datetime, keys::win, keys::profit}) own[py::handle(key)] = py::none();
    return layered_row(st, host().Order(), own);
}

py::dict day_row(BacktestSession& st, PyObject* quote, PyObject* trading_day) {
    py::dict own;
    own[py::handle(keys::ctp_datetime)] = item(quote, keys::datetime);
    own[py::handle(keys::Direction)] = py::str("");
    own[py::handle(keys::CombOffsetFlag)] = py::str("");
    own[py::handle(keys::win)] = py::none();
    own[py::handle(keys::profit)] = py::float_(0.0);
    own[py::handle(keys::InstrumentID)] = item(quote, keys::InstrumentID);
    own[py::handle(keys::Commission)] = py::float_(0.0);
    own[py::handle(keys::TradingDay)] = py::handle(trading_day);
    return layered_row(st, host().Order(), own);
}

py::dict fill_row(BacktestSession& st, PyObject* order, PyObject* ctp_datetime, PyObject* direction, PyObject* offset) {
    py::dict own;
    own[py::handle(keys::ctp_datetime)] = py::handle(ctp_datetime);
    own[py::handle(keys::Direction)] = py::handle(direction);
    own[py::handle(keys::CombOffsetFlag)] = py::handle(offset);
    return layered_row(st, order, own);
}

void draw_row(BacktestSession& st, const py::dict& row) {
    if (!values::truthy(st.backtest.attr("draw_line"))) return;
    st.backtest.attr("push_draw_data")(py::arg("current_datetime") = item(row, keys::ctp_datetime),
                                       py::arg("current_balance") = rounded(row, keys::Balance, 2),
                                       py::arg("pre_balance") = rounded(row, keys::PreBalance, 2),
                                       py::arg("current_risk_ratio") = rounded(row, keys::risk_ratio, 4));
}

}  // namespace fxlink::backtest
