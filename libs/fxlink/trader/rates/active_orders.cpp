/*
 * Groups priced orders by instrument in one pass over the orders, then fills each group from the
 * instrument table in a second pass under the data lock. The number readers here turn Python
 * values into doubles and pass a Python failure on as an exception.
 */
#include "trader/rates/active_orders.h"

#include "records/instrument_kind.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

// Returns a borrowed reference, or nullptr with no error pending when the table lacks the id. An
// id that cannot be looked up, such as an unhashable one, throws instead.
PyObject* table_entry(TraderSession& st, PyObject* instrument_id) {
    PyObject* record = PyDict_GetItemWithError(st.ProductPropertyDict.ptr(), instrument_id);
    if (record == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return record;
}

}  // namespace

double number_of(PyObject* record, PyObject* key) {
    py::object value = required(record, key);
    const double number = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a valid value, so only a pending error tells a failed conversion from a real
    // -1.
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

double priced_number(const py::object& value, PyObject* key) {
    const double number = PyFloat_AsDouble(priced_field(value, key).ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

bool listed(TraderSession& st, PyObject* instrument_id) { return table_entry(st, instrument_id) != nullptr; }

py::object priced_field(const py::object& value, PyObject* key) {
    if (!value) {
        PyErr_SetObject(PyExc_KeyError, key);
        throw py::error_already_set();
    }
    return value;
}

std::vector<InstrumentOrders> group_by_instrument(TraderSession& st, const std::vector<PricedOrder>& orders) {
    std::vector<InstrumentOrders> groups;
    py::dict index;  // instrument id -> position in groups
    for (const PricedOrder& order : orders) {
        // An order without an instrument id is grouped under None, which no table lists.
        py::object instrument = order.instrument_id ? order.instrument_id : py::reinterpret_borrow<py::object>(Py_None);
        PyObject* at = PyDict_GetItemWithError(index.ptr(), instrument.ptr());
        if (at == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (at != nullptr) {
            groups[PyLong_AsSize_t(at)].orders.push_back(order);
            continue;
        }
        // The size is read before the push below, so it is the place the new group will get: the
        // first instrument is stored as 0, the second as 1.
        index[instrument] = py::int_(groups.size());
        InstrumentOrders group;
        group.instrument = instrument;
        group.orders.push_back(order);
        groups.push_back(std::move(group));
    }
    DataLock lock(st);
    for (InstrumentOrders& group : groups) {
        PyObject* record = table_entry(st, group.instrument.ptr());
        if (record == nullptr) continue;
        // A record that is no dict is handled like one without a multiple: the group stays
        // unlisted.
        PyObject* multiple = PyDict_Check(record) ? PyDict_GetItemWithError(record, keys::VolumeMultiple) : nullptr;
        if (multiple == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        const double value = PyFloat_AsDouble(multiple);
        if (value == -1.0 && PyErr_Occurred()) {
            // The error must be cleared before going on, or later Python calls would run with it
            // pending.
            PyErr_Clear();
            continue;
        }
        group.listed = true;
        group.volume_multiple = value;
        group.volume_multiple_value = py::reinterpret_borrow<py::object>(multiple);
        group.option = records::is_option(record);
    }
    return groups;
}

}  // namespace fxlink::trader::rates
