/*
 * Answers the order and trade queries by filtering data frames instead of walking the books. Each
 * query takes the data lock, fetches the frame, returns an empty list if it has no rows, narrows
 * it with column expressions and turns the remaining rows into dicts. The trades of an order mix
 * two sources: the order comes from the live OrderDict, its trades from the frame. Thin wrappers
 * unpack positional arguments for the method table at the end.
 */
#include "trader/orders/order_frame_lookups.h"

#include "foundation/argument_checks.h"
#include "foundation/frame_terms.h"
#include "foundation/values.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/trades_of_order.h"
#include "trader/responses/book_frames.h"
#include "trader/responses/book_records.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

bool has_rows(const py::object& frame) { return frame.attr("height").cast<Py_ssize_t>() > 0; }

// An argument that is None or tests false sets no filter.
bool sets_filter(const py::object& value) { return !value.is_none() && values::truthy(value); }

py::list codes(std::initializer_list<const char*> texts) {
    py::list out;
    for (const char* t : texts) out.append(py::str(t));
    return out;
}

// record.get(key).
py::object value_or_none(PyObject* record, PyObject* key) {
    PyObject* value = responses::field_or_null(record, key);
    return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
}

py::list rows_of(const py::object& frame) { return frame.attr("to_dicts")(); }

py::list symbol_trades_frame(TraderSession& st, const py::object& instrument_id) {
    // The argument check comes before the lock, so an id it refuses does not hold up other users
    // of the books.
    arguments::require_id_filter(instrument_id.ptr(), "get_symbol_trade2", "InstrumentID");
    DataLock lock(st);
    py::object frame = trade_data(st);
    if (!has_rows(frame)) return py::list();
    if (sets_filter(instrument_id))
        frame = frame.attr("filter")(frames::col(keys::InstrumentID).attr("__eq__")(instrument_id));
    return rows_of(frame);
}

// The frame form's own words: "Finished" leaves out "2", and a word it does
// not know sets no filter.
py::list symbol_orders_frame(TraderSession& st, const py::object& instrument_id, const py::object& status,
                             const py::object& offset) {
    arguments::require_id_filter(instrument_id.ptr(), "get_symbol_order2", "InstrumentID");
    DataLock lock(st);
    py::object frame = order_data(st);
    if (!has_rows(frame)) return py::list();
    py::list conditions;
    if (sets_filter(instrument_id)) conditions.append(frames::col(keys::InstrumentID).attr("__eq__")(instrument_id));
    if (values::is_text(status, "Alive"))
        conditions.append(frames::col(keys::OrderStatus).attr("is_in")(codes({"1", "3", "a"})));
    else if (values::is_text(status, "Finished"))
        conditions.append(frames::col(keys::OrderStatus).attr("is_in")(codes({"0", "4", "5"})));
    if (values::is_text(offset, "Open"))
        conditions.append(frames::col(keys::CombOffsetFlag).attr("__eq__")(py::str("0")));
    else if (values::is_text(offset, "Close"))
        conditions.append(frames::col(keys::CombOffsetFlag).attr("__ne__")(py::str("0")));
    // Filtering once per condition joins them with a logical and: "Alive" with "Open" leaves rows
    // whose status is 1, 3 or a and whose offset flag is "0". With no condition the whole frame is
    // returned.
    for (py::handle condition : conditions) frame = frame.attr("filter")(condition);
    return rows_of(frame);
}

// The order's trades as rows of _TradeData once their Volume adds up to the
// order's traded volume, twice it for a combination, as the dict form counts.
py::list trades_of_order_frame(TraderSession& st, const py::object& order_id) {
    DataLock lock(st);
    // This tests the order frame although the order is read from OrderDict below, so an order
    // already in the book still gets an empty list while the frame has no rows.
    if (!has_rows(order_data(st))) return py::list();
    PyObject* order = PyDict_GetItemWithError(st.OrderDict.ptr(), order_id.ptr());
    if (order == nullptr) {
        // A null answer means either an unknown id or a failed lookup, for example an unhashable
        // id; the pending Python error tells them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::list();
    }
    // The dict lends its reference. The frame calls below run Python code, during which the book
    // could drop the record, so it is held until traded_target has read it.
    py::object hold_order = py::reinterpret_borrow<py::object>(order);
    py::object trades = trade_data(st);
    if (!has_rows(trades)) return py::list();
    py::object exchange = value_or_none(order, keys::ExchangeID);
    py::object order_sys_id = value_or_none(order, keys::OrderSysID);
    py::object rows = trades.attr("filter")(frames::both(frames::col(keys::ExchangeID).attr("__eq__")(exchange),
                                                         frames::col(keys::OrderSysID).attr("__eq__")(order_sys_id)));
    if (!has_rows(rows)) return py::list();
    py::object volume = rows.attr("get_column")(py::handle(keys::Volume)).attr("sum")();
    // With a traded volume of 3, rows of 1 and 2 sum to 3 and are returned, while the row of 1
    // alone gives an empty list. The order may be newer than the trade frame, so a fully reported
    // order can also answer empty until the frame catches up.
    if (!values::equals(volume.ptr(), traded_target(order).ptr())) return py::list();
    return rows_of(rows);
}

}  // namespace

namespace {

py::object borrowed(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

// The wrappers borrow their arguments and hand the caller a new reference, which is why the result
// is released and not just read.
PyObject* symbol_trades_frame_of(TraderSession& st, methods::Args a) {
    return symbol_trades_frame(st, borrowed(a[0])).release().ptr();
}

PyObject* symbol_orders_frame_of(TraderSession& st, methods::Args a) {
    return symbol_orders_frame(st, borrowed(a[0]), borrowed(a[1]), borrowed(a[2])).release().ptr();
}

PyObject* trades_of_order_frame_of(TraderSession& st, methods::Args a) {
    return trades_of_order_frame(st, borrowed(a[0])).release().ptr();
}

using methods::opt;

// The wrappers read arguments by position, so the order of the names in a row must match the a[0],
// a[1], a[2] of its wrapper. The default "" tests false and leaves that filter off.
constexpr methods::Row kOrderFrameLookupRows[] = {
    {"get_symbol_trade2",
     methods::method<symbol_trades_frame_of>,
     {opt("InstrumentID", "")},
     "Rows of _TradeData of an instrument (all rows for an empty id), in the frame's order."},
    {"get_symbol_order2",
     methods::method<symbol_orders_frame_of>,
     {opt("InstrumentID", ""), opt("OrderStatus", ""), opt("CombOffsetFlag", "")},
     "Rows of _OrderData of an instrument, \"Alive\" (1, 3, a) or \"Finished\" (0, 4, 5), \"Open\" or "
     "\"Close\"; other words set no filter."},
    {"get_trade_of_order2",
     methods::method<trades_of_order_frame_of>,
     {methods::arg("order_id")},
     "Rows of _TradeData of an order once their volumes add up to its traded volume, else []."},
};

}  // namespace

extern const methods::Table order_frame_lookup_methods{kOrderFrameLookupRows};

}  // namespace fxlink::trader::orders
