/*
 * Puts an order's trades on its record and works out their volume-weighted average price. The
 * entry points that take a session fetch the trades, then go through summarise, which wraps the
 * session's log in a callback, to write_fill_summary, the one function here that changes the
 * record. The record is edited in place, and the sums use Python's own number operations, whose
 * failures surface as error_already_set.
 */
#include "trader/orders/order_fill_summary.h"

#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/gc_untrack.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/trades_of_order.h"
#include "trader/responses/book_records.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

using responses::field;

py::object number_op(binaryfunc op, const py::object& a, PyObject* b) {
    PyObject* r = op(a.ptr(), b);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Sum of Volume × Price over the trades (of one instrument when `only` is set).
py::object traded_amount(const py::list& trades, PyObject* only) {
    py::object total = py::int_(0);
    // The list is the order's own trades_list: a comparison can run Python
    // code that changes it.
    for (py::handle trade : walks::list_items(trades)) {
        // For one leg of a combination the other leg's trades are passed over; with no match the
        // total stays 0.
        if (only != nullptr && !values::equals(field(trade.ptr(), keys::InstrumentID), only)) continue;
        py::object amount =
            number_op(PyNumber_Multiply, py::reinterpret_borrow<py::object>(field(trade.ptr(), keys::Volume)),
                      field(trade.ptr(), keys::Price));
        total = number_op(PyNumber_Add, total, amount.ptr());
    }
    return total;
}

bool is_zero(PyObject* value) {
    py::int_ zero(0);
    const int same = PyObject_RichCompareBool(value, zero.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

template <class Session>
void summarise(Session& st, PyObject* order, PyObject* order_id, const py::list& trades) {
    write_fill_summary(order, order_id, trades,
                       [&st](const std::string& text) { responses::log_line(st, text, true); });
}

}  // namespace

void write_fill_summary(PyObject* order, PyObject* order_id, const py::list& trades,
                        const std::function<void(const std::string&)>& log) {
    // The list itself is stored, not a copy, and it is stored even when empty, in which case a
    // trade_price already on the record stays.
    if (PyDict_SetItem(order, keys::trades_list, trades.ptr()) < 0) throw py::error_already_set();
    records::untrack_plain_record(order);  // the list took it back among the collector's objects
    if (py::len(trades) == 0) return;
    if (is_zero(field(order, keys::VolumeTraded))) return;  // no average to take: trade_price stays
    PyObject* instrument_id = field(order, keys::InstrumentID);
    py::object amount;
    if (records::is_combination_id(instrument_id)) {
        auto legs = records::combination_legs(instrument_id);
        if (!legs) {
            log(" -组合委托单合约代码不是两腿组合,不计算成交均价,order_id:" + values::text_of(order_id) +
                ",合约:" + values::text_of(instrument_id) + "\n");
            return;
        }
        // The trades of both legs sit in the one list. Two lots with the first leg at 100 and the
        // second at 90 give 2 × 100 − 2 × 90 = 20, and over a VolumeTraded of 2 that is a price of
        // 10. The result is negative when the second leg costs more.
        amount = number_op(PyNumber_Subtract, traded_amount(trades, legs->first.ptr()),
                           traded_amount(trades, legs->second.ptr()).ptr());
    } else {
        amount = traded_amount(trades, nullptr);
    }
    // Trades of 1 at 10 and 3 at 12 amount to 46, and over a VolumeTraded of 4 that is 11.5. True
    // division keeps the fraction even for whole-number amounts.
    py::object price = number_op(PyNumber_TrueDivide, amount, field(order, keys::VolumeTraded));
    if (PyDict_SetItem(order, keys::trade_price, price.ptr()) < 0) throw py::error_already_set();
}

void attach_fill_summary(TraderSession& st, PyObject* order, PyObject* order_id) {
    summarise(st, order, order_id, trades_of_order(st, order_id, true));
}

void attach_fill_summary(PipelineState& st, PyObject* order, PyObject* order_id) {
    summarise(st, order, order_id, st.services.trades_of_order(order_id));
}

void complete_fill_summary(TraderSession& st, PyObject* order, PyObject* order_id) {
    PyObject* status = responses::field_or_null(order, keys::OrderStatus);
    PyObject* traded = responses::field_or_null(order, keys::VolumeTraded);
    if (status == nullptr || traded == nullptr || values::equals(status, keys::unknown_status)) return;
    if (!values::truthy(traded)) return;
    py::list trades = trades_of_order(st, order_id, true);
    // Unlike the attach forms, an empty answer writes nothing here, so a trades_list from an
    // earlier call is kept.
    if (py::len(trades) != 0) summarise(st, order, order_id, trades);
}

}  // namespace fxlink::trader::orders
