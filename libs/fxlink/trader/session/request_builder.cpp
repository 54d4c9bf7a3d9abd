/*
 * Turns a request name and a record into a tuple that a sender can run. send_request looks the
 * name up in the kinds table, drops rate queries whose answer is already stored, has the kind fill
 * a fresh structure, then numbers the record, registers it in st.ReqID and queues it: orders go to
 * the order sender, the rest to sendReqQryqueue. is_local_request reads the same registry to match
 * a request number.
 */
#include "trader/session/request_builder.h"

#include "foundation/error_boundary.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/keys/calls.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "trader/rates/rate_groups.h"
#include "trader/session/order_sender.h"
#include "trader/session/request_kinds.h"
#include "trader/session/waiting_requeries.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// The default branch serves the option commission rate. CacheTest::None would land there too, but
// send_request tests for it before it calls is_cached.
PyObject* cache_key(CacheTest test) {
    switch (test) {
        case CacheTest::MarginRate:
            return rates::marker_key(rates::RateGroup::Margin);
        case CacheTest::CommissionRate:
            return rates::marker_key(rates::RateGroup::Commission);
        case CacheTest::OptionTradeCost:
            return rates::marker_key(rates::RateGroup::OptionCost);
        default:
            return rates::marker_key(rates::RateGroup::OptionCommission);
    }
}

// A rate query is skipped when the instrument's record in the instrument
// table already holds the rate's key. The option trade cost reads its
// InstrumentID directly; the others test without one only as "not cached".
bool is_cached(TraderSession& st, PyObject* kw, CacheTest test) {
    if (test != CacheTest::OptionTradeCost && !has_key(kw, keys::InstrumentID)) return false;
    py::object instrument = required(kw, keys::InstrumentID);
    py::object table = st.ProductPropertyDict;
    PyObject* record = PyDict_GetItemWithError(table.ptr(), instrument.ptr());
    if (record == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // The table only lends the record; this reference keeps it alive while has_key runs, which may
    // execute Python code.
    py::object held = py::reinterpret_borrow<py::object>(record);
    return has_key(held.ptr(), cache_key(test));
}

// Binds the API method on first use and keeps it in the session's slot for that kind; a filled
// slot goes on using the API object it was taken from.
py::object request_method(TraderSession& st, std::size_t index) {
    py::object& slot = st.request_methods[index];
    if (!slot) slot = st.CTradeApi.attr(py::handle(*request_kinds()[index].name));
    return slot;
}

// sendreq(reqfuncname, kw={}): a new empty record when kw is left out.
PyObject* sendreq(TraderSession& st, methods::Args a) {
    send_request(st, a[0], a[1]);
    Py_RETURN_NONE;
}

// _local_req(nRequestID, req='req'): True or None.
PyObject* local_req(TraderSession& st, methods::Args a) {
    if (is_local_request(st, a[0], a[1])) Py_RETURN_TRUE;
    Py_RETURN_NONE;
}

// kw defaults to a new dict because send_request writes into the record and registers that same
// object; a shared default would mix requests.
constexpr methods::Row kRequestBuilderRows[] = {
    {"sendreq",
     methods::method<sendreq>,
     {methods::arg("reqfuncname"), methods::opt("kw", methods::new_dict)},
     "Build, number and queue the CTP request `reqfuncname` with the record `kw`."},
    {"_local_req",
     methods::method<local_req>,
     {methods::arg("nRequestID"), methods::opt("req", "req")},
     "True when nRequestID is the query in flight, else None."},
};

}  // namespace

void send_request(TraderSession& st, PyObject* reqfuncname, PyObject* kw, const NumberedHook& on_numbered) {
    // Written before the lookup, so the caller's record carries the name even when nothing is
    // queued.
    set_key(kw, keys::reqfuncname, reqfuncname);
    const int found = find_request_kind(reqfuncname);
    if (found < 0) return;
    const auto index = static_cast<std::size_t>(found);
    const RequestKind& kind = request_kinds()[index];
    if (kind.cache != CacheTest::None && is_cached(st, kw, kind.cache)) return;

    // Removed before the structure is filled and the record registered and queued, so none of
    // those later steps sees the key.
    if (kind.family == Family::OrderInsert && has_key(kw, keys::_signal_quote)) {
        if (PyObject_DelItem(kw, keys::_signal_quote) < 0) throw py::error_already_set();
    }
    set_key(kw, keys::reqfunc, family_text(kind.family));
    if (kind.family == Family::ReqQry) {
        set_key(kw, keys::product, keys::empty);
    } else {
        set_key(kw, keys::product, required(kw, keys::InstrumentID).ptr());
        set_key(kw, keys::exchange, required(kw, keys::ExchangeID).ptr());
    }

    PyObject* operation = operation_text(index);
    py::object method = request_method(st, index);
    py::object structure = new_structure(index);
    RequestContext context{st, kw, structure.ptr()};
    kind.fill(context);

    // Taken only after the structure is filled, so a failed build uses no number. fetch_add
    // returns the old value: a counter at 7 gives this request 8.
    py::int_ number(st.nRequestID.fetch_add(1) + 1);
    set_key(kw, keys::nRequestID, number.ptr());
    py::object registry = st.ReqID;
    // The registry holds kw itself, so FrontID and SessionID set below show up there as well.
    if (PyDict_SetItem(registry.ptr(), number.ptr(), kw) < 0) throw py::error_already_set();
    py::object front = st.FrontID;
    py::object session = st.SessionID;
    set_key(kw, keys::FrontID, front.ptr());
    set_key(kw, keys::SessionID, session.ptr());

    if (on_numbered) on_numbered(number.cast<long long>());

    py::tuple pending = py::make_tuple(method, structure, py::handle(operation), py::handle(kw));
    if (kind.family != Family::ReqQry) return hand_to_order_sender(st, pending.ptr());
    if (workers::put(st.sendReqQryqueue.ptr(), pending.ptr()) < 0) throw py::error_already_set();
}

void send_unattended_query(TraderSession& st, PyObject* reqfuncname, PyObject* instrument_id) {
    requeries::queue(st, reqfuncname, instrument_id);
}

bool is_local_request(TraderSession& st, PyObject* nRequestID, PyObject* req) {
    py::object registry = st.ReqID;
    int known = PySequence_Contains(registry.ptr(), nRequestID);
    if (known < 0) throw py::error_already_set();
    if (!known) return false;
    if (values::equals(req, keys::req)) {
        // Loaded once, so the sentinel test and the comparison see the same value: with 8 sent
        // last, 8 matches and a registered 7 does not.
        const long long last = st.last_query.load();
        if (last == kNoRequest) return false;
        return values::equals(nRequestID, py::int_(last).ptr());
    }
    if (values::equals(req, keys::order)) {
        py::object orders = st.order_request_ids;
        const Py_ssize_t size = PyObject_Length(orders.ptr());
        if (size < 0) throw py::error_already_set();
        // Without this test the index would be -1 and an empty sequence would raise instead of
        // answering false.
        if (size == 0) return false;
        PyObject* last = PySequence_GetItem(orders.ptr(), size - 1);
        if (last == nullptr) throw py::error_already_set();
        py::object held = py::reinterpret_steal<py::object>(last);
        return values::equals(nRequestID, held.ptr());
    }
    return false;
}

extern const methods::Table request_builder_methods{kRequestBuilderRows};

}  // namespace fxlink::trader
