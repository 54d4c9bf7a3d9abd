// The structures of order inserts and cancels: the order table with its price
// modes, the order reference and order_id, and the cancel table.
#include <string>

#include "foundation/values.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "trader/session/code_tables.h"
#include "trader/session/request_kinds.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// One slot per CTP constant, null at the start and handed to binding_name with the constant's
// name.
PyObject* g_any_price = nullptr;
PyObject* g_limit_price = nullptr;
PyObject* g_ioc = nullptr;
PyObject* g_gfd = nullptr;
PyObject* g_complete_volume = nullptr;
PyObject* g_any_volume = nullptr;
PyObject* g_immediately = nullptr;
PyObject* g_not_force_close = nullptr;
PyObject* g_delete = nullptr;

// Price fields by LimitPrice (None or a price) and advanced (None, "FAK",
// "FOK"); any other pair sets none of the four.
void set_price_mode(PyObject* structure, PyObject* price, PyObject* advanced) {
    // The branches only choose values; the four fields are written together at the end, so an
    // unsupported pair leaves the structure without a half-set price mode.
    PyObject* price_type = nullptr;
    PyObject* time_condition = nullptr;
    PyObject* volume_condition = nullptr;
    PyObject* limit = price;
    py::object zero;
    if (price == Py_None) {
        // A missing price cannot be combined with "FAK" or "FOK".
        if (advanced != Py_None) return;
        // `zero` owns the integer that `limit` borrows, so it must live until the field is set.
        zero = py::int_(0);
        limit = zero.ptr();
        price_type = binding_name(g_any_price, "THOST_FTDC_OPT_AnyPrice");
        time_condition = binding_name(g_ioc, "THOST_FTDC_TC_IOC");
        volume_condition = binding_name(g_complete_volume, "THOST_FTDC_VC_CV");
    } else if (advanced == Py_None) {
        // A plain limit order: it stays open for the day and may fill in parts.
        price_type = binding_name(g_limit_price, "THOST_FTDC_OPT_LimitPrice");
        time_condition = binding_name(g_gfd, "THOST_FTDC_TC_GFD");
        volume_condition = binding_name(g_any_volume, "THOST_FTDC_VC_AV");
    } else if (values::is_text(advanced, "FAK")) {
        // FAK and FOK differ only in the volume condition. With 4 lots available for an order of
        // 10, FAK trades 4 and cancels 6.
        price_type = binding_name(g_limit_price, "THOST_FTDC_OPT_LimitPrice");
        time_condition = binding_name(g_ioc, "THOST_FTDC_TC_IOC");
        volume_condition = binding_name(g_any_volume, "THOST_FTDC_VC_AV");
    } else if (values::is_text(advanced, "FOK")) {
        price_type = binding_name(g_limit_price, "THOST_FTDC_OPT_LimitPrice");
        time_condition = binding_name(g_ioc, "THOST_FTDC_TC_IOC");
        // Complete volume: in the same case FOK trades nothing and the whole order is cancelled.
        volume_condition = binding_name(g_complete_volume, "THOST_FTDC_VC_CV");
    } else {
        return;
    }
    set_field(structure, keys::LimitPrice, limit);
    set_field(structure, keys::OrderPriceType, price_type);
    set_field(structure, keys::TimeCondition, time_condition);
    set_field(structure, keys::VolumeCondition, volume_condition);
}

// MinVolume only when it is an integer (a bool is not one) greater than 0.
void set_min_volume(RequestContext& c) {
    if (!has_key(c.kw, keys::MinVolume)) return;
    py::object value = required(c.kw, keys::MinVolume);
    // In Python bool is a subclass of int, so True would otherwise pass as a minimum volume of 1.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return;
    py::int_ zero(0);
    // Compares as Python integers, so a value too large for a C integer cannot overflow here; -1
    // means the comparison raised.
    int positive = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (positive) set_field(c.structure, keys::MinVolume, value.ptr());
}

void set_memo(RequestContext& c) {
    py::object memo = required(c.kw, keys::OrderMemo);
    // An empty or None memo is replaced by the default text keys::ovapi.
    set_field(c.structure, keys::OrderMemo, values::truthy(memo.ptr()) ? memo.ptr() : keys::ovapi);
}

void set_identity(RequestContext& c) {
    set_field(c.structure, keys::BrokerID, c.st.BrokerID.ptr());
    // The session's one UserID fills both the investor and the user field.
    set_field(c.structure, keys::InvestorID, c.st.UserID.ptr());
    set_field(c.structure, keys::UserID, c.st.UserID.ptr());
    copy_required(c, keys::ExchangeID);
    copy_required(c, keys::InstrumentID);
}

// The three parts of an order_id "front_session_reference".
py::list split_order_id(PyObject* order_id) {
    // "1_5_42" gives "1", "5" and "42". Any other number of parts raises ValueError, worded like
    // Python's own unpacking error.
    py::list parts = py::reinterpret_borrow<py::object>(order_id).attr("split")(py::handle(keys::underscore));
    const size_t n = py::len(parts);
    if (n > 3) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    if (n < 3) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zu)", n);
        throw py::error_already_set();
    }
    return parts;
}

// Converts like Python's int(): "42" gives 42, and text that is not a number raises ValueError.
py::object to_int(py::handle text) {
    PyObject* value = PyNumber_Long(text.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

// Fills the insert structure from `kw`, then writes the new order_id and OrderRef back into `kw`,
// where the code that passed it can read them. Direction and offset go through code tables, while
// the hedge flag is copied under another field name.
void fill_order_insert(RequestContext& c) {
    set_identity(c);
    set_field(c.structure, keys::Direction, code_of(direction_table(), required(c.kw, keys::Direction).ptr()).ptr());
    copy_required_as(c, keys::HedgeFlag, keys::CombHedgeFlag);
    set_field(c.structure, keys::CombOffsetFlag, code_of(offset_table(), required(c.kw, keys::Offset).ptr()).ptr());
    set_field(c.structure, keys::VolumeTotalOriginal, required(c.kw, keys::Volume).ptr());
    set_min_volume(c);
    py::object price = required(c.kw, keys::LimitPrice);
    py::object advanced = required(c.kw, keys::advanced);
    set_price_mode(c.structure, price.ptr(), advanced.ptr());
    set_field(c.structure, keys::ContingentCondition, binding_name(g_immediately, "THOST_FTDC_CC_Immediately"));
    set_field(c.structure, keys::ForceCloseReason, binding_name(g_not_force_close, "THOST_FTDC_FCC_NotForceClose"));

    // fetch_add returns the old value, so a counter at 41 gives reference 42, and concurrent
    // inserts get different numbers. The number is drawn after the price and volume fields are
    // set, so an error there uses none up.
    const long long reference = c.st.OrderRef.fetch_add(1) + 1;
    py::str reference_text(std::to_string(reference));
    set_field(c.structure, keys::OrderRef, reference_text.ptr());
    set_memo(c);

    // Front 1, session 5 and reference 42 give "1_5_42", the form split_order_id takes apart for a
    // cancel. The same reference text goes into the structure, the id and `kw`, so the three
    // agree.
    py::str order_id = py::str("{}_{}_{}").format(c.st.FrontID, c.st.SessionID, reference_text);
    set_key(c.kw, keys::order_id, order_id.ptr());
    set_key(c.kw, keys::OrderRef, reference_text.ptr());
}

void fill_order_action(RequestContext& c) {
    // Done first, so a malformed id raises before any field is set or an action number is drawn.
    py::list parts = split_order_id(required(c.kw, keys::order_id).ptr());
    set_identity(c);
    // The reference stays text, as the insert sent it, while front and session become integers.
    set_field(c.structure, keys::OrderRef, py::str(parts[2]).ptr());
    set_field(c.structure, keys::FrontID, to_int(parts[0]).ptr());
    set_field(c.structure, keys::SessionID, to_int(parts[1]).ptr());
    copy_required(c, keys::OrderSysID);
    // Cancels are numbered by a counter of their own, so they leave no gaps in the order
    // references.
    const long long reference = c.st.OrderActionRef.fetch_add(1) + 1;
    set_field(c.structure, keys::OrderActionRef, py::int_(reference).ptr());
    set_field(c.structure, keys::ActionFlag, binding_name(g_delete, "THOST_FTDC_AF_Delete"));
    set_memo(c);
}

}  // namespace fxlink::trader
