/*
 * Turns single order and trade records into owned Python values which the order statistics count
 * and compare. order_part reads an order through value_of, so a missing field becomes None. For
 * trades, trade_number makes the number that adjacent then tests against a neighbour's, and None
 * stands for a number that pairs with nothing.
 */
#include "trader/orders/order_parts.h"

#include "foundation/values.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/responses/book_records.h"

namespace py = pybind11;

namespace fxlink::trader::orders::parts {

using responses::field_or_null;

py::object value_of(PyObject* record, PyObject* key) {
    PyObject* value = field_or_null(record, key);
    // Takes its own reference, so the value stays valid if the record later changes.
    return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
}

py::object trade_number(PyObject* trade_id, bool must_read) {
    if (trade_id == nullptr) {
        if (!must_read) return py::none();
        PyErr_SetObject(PyExc_KeyError, keys::TradeID);
        throw py::error_already_set();
    }
    PyObject* number = PyNumber_Long(trade_id);
    if (number == nullptr) {
        // ValueError and TypeError mean the id is no whole number; another error, such as
        // MemoryError, is raised even when must_read is false.
        if (must_read || (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)))
            throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(number);
}

// |a - b| == 1 for two trade numbers.
bool adjacent(const py::object& a, const py::object& b) {
    if (a.is_none() || b.is_none()) return false;
    py::object diff = py::reinterpret_steal<py::object>(PyNumber_Subtract(a.ptr(), b.ptr()));
    if (!diff) throw py::error_already_set();
    py::object size = py::reinterpret_steal<py::object>(PyNumber_Absolute(diff.ptr()));
    if (!size) throw py::error_already_set();
    py::int_ one(1);
    // Python integers do not overflow here: 7 and 8 give -1, then 1, while equal numbers give 0
    // and do not pair.
    return values::equals(size.ptr(), one.ptr());
}

OrderPart order_part(PyObject* record) {
    OrderPart p;
    PyObject* status = field_or_null(record, keys::OrderStatus);
    // A missing status leaves the object empty, unlike the None used for the other fields.
    if (status != nullptr) p.status = py::reinterpret_borrow<py::object>(status);
    p.traded = value_of(record, keys::VolumeTraded);
    p.offset = value_of(record, keys::CombOffsetFlag);
    p.key = py::make_tuple(value_of(record, keys::Direction), p.offset, value_of(record, keys::VolumeTotalOriginal),
                           value_of(record, keys::LimitPrice));
    return p;
}

}  // namespace fxlink::trader::orders::parts
