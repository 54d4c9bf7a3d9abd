#include "trader/returns/fill_batch.h"

#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys.h"
#include "trader/orders/order_codes.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

bool exchange_is(PyObject* exchange_id, PyObject* name) { return values::equals(exchange_id, name); }

bool exchange_is(PyObject* exchange_id, const char* name) {
    return PyUnicode_Check(exchange_id) && PyUnicode_CompareWithASCIIString(exchange_id, name) == 0;
}

}  // namespace

void InstrumentSet::add(py::handle instrument) {
    for (const py::object& known : items_)
        if (values::equals(known, instrument)) return;
    items_.push_back(py::reinterpret_borrow<py::object>(instrument));
}

bool is_code(PyObject* value, char c) { return orders::is_code(value, c); }

py::object field(PyObject* record, PyObject* key) { return values::item(record, key); }

void set_field(PyObject* record, PyObject* key, const py::handle& value) {
    if (PyObject_SetItem(record, key, value.ptr()) < 0) throw py::error_already_set();
}

long long count_of(PyObject* record, PyObject* key) {
    py::object value = values::item(record, key);
    const long long n = PyLong_AsLongLong(value.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

py::object instrument_record(TraderSession& st, PyObject* instrument_id) {
    DataLock lock(st);
    return values::item(st.ProductPropertyDict.ptr(), instrument_id);
}

bool is_option_instrument(TraderSession& st, PyObject* instrument_id) {
    return records::is_option(instrument_record(st, instrument_id).ptr());
}

py::object volume_multiple_of(TraderSession& st, PyObject* instrument_id) {
    return values::item(instrument_record(st, instrument_id), keys::VolumeMultiple);
}

FillContext fill_context(Batch& b, PyObject* fill) {
    FillContext c;
    c.fill = py::reinterpret_borrow<py::object>(fill);
    py::object instrument_id = values::item(fill, keys::InstrumentID);
    c.position = py::handle(b.self).attr("get_position")(py::arg("InstrumentID") = instrument_id);
    c.volume_multiple = volume_multiple_of(*b.st, instrument_id.ptr());
    c.exchange_id = values::item(fill, keys::ExchangeID);
    PyObject* e = c.exchange_id.ptr();
    c.is_dce = exchange_is(e, keys::DCE) || exchange_is(e, keys::GFEX);
    c.is_czce = exchange_is(e, keys::CZCE);
    c.is_shfe = exchange_is(e, keys::SHFE) || exchange_is(e, keys::INE);
    c.pass_one = c.is_dce || c.is_shfe || exchange_is(e, "CFFEX");
    return c;
}

}  // namespace fxlink::trader::returns
