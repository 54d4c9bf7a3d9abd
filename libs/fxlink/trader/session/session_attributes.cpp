// The session state as attributes of TraderApi: one descriptor per member of
// TraderSession, under the name the rest of the system uses. Books, channels
// and configuration are read-only (books change in place); identifiers, the
// trading day, the spinner, the data frames, counters and flags can be set.
// Also session_of, which finds the state of an instance, and the shutdown mark.
#include <pybind11/pybind11.h>

#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/instance_state.h"
#include "foundation/state_attributes.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

using ObjectAttr = attributes::ObjectAttr<TraderSession>;
using CounterAttr = attributes::CounterAttr<TraderSession>;
using FlagAttr = attributes::FlagAttr<TraderSession>;

// This table drives more than the attributes: traverse_state and clear_state walk it too, so an
// entry here also makes its member known to the garbage collector. An object member of the session
// without an entry needs its own lines in both functions, as BrokerKey and request_methods have.
// The first flag lets Python assign the attribute: `_FrontID` has true and can be set, `_BrokerID`
// has false.
const ObjectAttr kSessionAttributesObjectAttrs[] = {
    {"_BrokerID", &TraderSession::BrokerID, false},
    {"_UserID", &TraderSession::UserID, false},
    {"_Password", &TraderSession::Password, false},
    {"_AppID", &TraderSession::AppID, false},
    {"_AuthCode", &TraderSession::AuthCode, false},
    {"_TradeFrontAddr", &TraderSession::TradeFrontAddr, false},
    {"lat", &TraderSession::front_latency_ms, false},
    {"_PrivateTopic", &TraderSession::PrivateTopic, false},
    {"_PublicTopic", &TraderSession::PublicTopic, false},
    {"_FTDmaxsize", &TraderSession::FTDmaxsize, false},
    {"_flowfile", &TraderSession::base_dir, false},
    {"_s", &TraderSession::subdirectory_name, false},
    {"_logfile", &TraderSession::log_dir, false},
    {"flowTrader", &TraderSession::flow_dir, false},
    {"blsProductionMode", &TraderSession::ProductionMode, false},
    {"CTradeApi", &TraderSession::CTradeApi, false},
    {"_FrontID", &TraderSession::FrontID, true},
    {"_SessionID", &TraderSession::SessionID, true},
    {"_nRequestID_order", &TraderSession::order_request_ids, false},
    {"_ReqID", &TraderSession::ReqID, false},
    {"TradingDay", &TraderSession::TradingDay, true},
    {"progresss", &TraderSession::spinner, true},
    {"_Reqqueue", &TraderSession::Reqqueue, false},
    {"_Orderqueue", &TraderSession::Orderqueue, false},
    {"_Notify", &TraderSession::Notify, false},
    {"_Subscribequeue", &TraderSession::Subscribequeue, false},
    {"_quote_queue", &TraderSession::quote_queue, false},
    {"_MarketDataqueue", &TraderSession::MarketDataqueue, false},
    {"_OVexception_queue", &TraderSession::OVexception_queue, false},
    {"_TimeFrequency", &TraderSession::flow_control, false},
    {"_RoadOne", &TraderSession::response_acks, false},
    {"_sendReqQryqueue", &TraderSession::sendReqQryqueue, false},
    {"_sendReqQryqueue_order", &TraderSession::sendReqQryqueue_order, false},
    {"_sendOnRspqueue", &TraderSession::sendOnRspqueue, false},
    {"_OnRtnOrderqueue", &TraderSession::OnRtnOrderqueue, false},
    {"_OnRtnTradequeue", &TraderSession::OnRtnTradequeue, false},
    {"_BackSuccFail", &TraderSession::unclaimed_outcomes, false},
    {"_ReturnData", &TraderSession::unclaimed_query_results, false},
    {"_ReturnData_order", &TraderSession::unclaimed_order_results, false},
    {"_save_data_queue", &TraderSession::save_data_queue, false},
    {"_exception_queue", &TraderSession::exception_queue, false},
    {"_Quote", &TraderSession::Quote, false},
    {"_UnsubQuote", &TraderSession::UnsubQuote, false},
    {"_DepthMarketData", &TraderSession::DepthMarketData, false},
    {"_ProductPropertyDict", &TraderSession::ProductPropertyDict, false},
    {"_ProductPropertyData", &TraderSession::ProductPropertyData, true},
    {"_CombInstrumentIDs", &TraderSession::CombInstrumentIDs, false},
    {"_CombLegIndex", &TraderSession::CombLegIndex, false},
    {"_AccountDict", &TraderSession::AccountDict, false},
    {"_AccountData", &TraderSession::AccountData, true},
    {"_PositionDict", &TraderSession::PositionDict, false},
    {"_PositionData", &TraderSession::PositionData, true},
    {"_PositionDetailDict", &TraderSession::PositionDetailDict, false},
    {"_PositionDetailData", &TraderSession::PositionDetailData, true, true},
    {"_PositionCombineDetailDict", &TraderSession::PositionCombineDetailDict, false},
    {"_PositionCombineDetailData", &TraderSession::PositionCombineDetailData, true, true},
    {"_Position", &TraderSession::Position, false},
    {"_OrderDict", &TraderSession::OrderDict, false},
    {"_OrderData", &TraderSession::OrderData, true, true},
    {"_TradeDict", &TraderSession::TradeDict, false},
    {"_TradeData", &TraderSession::TradeData, true, true},
    {"_order_trade", &TraderSession::order_trade, false},
    {"order_ComTradeID", &TraderSession::order_ComTradeID, false},
    {"_MiDdict", &TraderSession::snapshot_mid_dict, false},
    {"TradingParams", &TraderSession::TradingParams, false},
    {"_reqoperfunc", &TraderSession::operation_texts, false},
    {"data_lock", &TraderSession::data_lock, false},
    {"threads", &TraderSession::threads, false},
    {"sendreqqry", &TraderSession::query_sender, false},
    {"sendrsp", &TraderSession::response_processor, false},
    {"sendreqqry_order", &TraderSession::order_sender, false},
    {"sendOnRtnOrder", &TraderSession::order_return_processor, false},
    {"sendOnRtnTrade", &TraderSession::trade_return_processor, false},
    {"newquote", &TraderSession::quote_processor, false},
    {"init_queue", &TraderSession::connect_watchdog, false},
    {"exception", &TraderSession::fatal_error_thread, false},
    {"reqoperation", &TraderSession::command_thread, false},
    {"orderoperation", &TraderSession::order_command_thread, false},
    {"savedata", &TraderSession::snapshot_writer, false},
};

// Counters and flags are only installed; unlike the object table, these two are not walked by the
// garbage-collection functions.
const CounterAttr kSessionAttributesCounterAttrs[] = {
    {"_OrderRef", &TraderSession::OrderRef},
    {"_OrderActionRef", &TraderSession::OrderActionRef},
    {"_nRequestID", &TraderSession::nRequestID},
    {"_ComTradeID", &TraderSession::ComTradeID},
};

const FlagAttr kSessionAttributesFlagAttrs[] = {
    {"_is_login", &TraderSession::is_login},
    {"Disconnected", &TraderSession::Disconnected},
};

// _nRequestID_req reads as a deque of at most one number (a snapshot); it is
// set from None (no number), a number, or an iterable whose last item counts.
PyObject* get_last_query(PyObject* self, void*) {
    // The body runs inside the boundary because the pybind11 calls in it can throw, and a C++
    // exception must not pass through the interpreter's C code that calls a getter.
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        py::list items;
        // One load serves both the test and the append, so a number stored by another thread in
        // between cannot mix two states.
        long long n = st->last_query.load();
        if (n != kNoRequest) items.append(n);
        // A new deque is built at each read: with 17 in flight it holds just 17, with no request
        // it is empty. Appending to it leaves the session unchanged; only assigning the attribute
        // does that.
        return host().deque(items, py::arg("maxlen") = 1).release().ptr();
    });
}

int set_last_query(PyObject* self, PyObject* value, void*) {
    return boundary::call_int([&]() -> int {
        // Python calls a setter with a null value for `del`, so this test has to come before the
        // value is looked at.
        if (attributes::refuse_delete(self, value, "_nRequestID_req") < 0) return -1;
        TraderSession* st = session_of(self);
        if (st == nullptr) return -1;
        // None and an empty iterable both leave this start value in place, which clears the
        // number.
        long long n = kNoRequest;
        if (value == Py_None) {
        } else if (PyLong_Check(value)) {
            n = PyLong_AsLongLong(value);
            // -1 is both a possible number and the error mark of the conversion, so only a pending
            // Python error makes it a failure. An integer too large for long long ends here.
            if (n == -1 && PyErr_Occurred()) return -1;
        } else {
            // The copy into a list accepts generators and sets as well as sequences, and uses up
            // an iterator. An object that cannot be iterated fails here with Python's own error.
            py::object items = py::reinterpret_steal<py::object>(PySequence_List(value));
            if (!items) return -1;
            const Py_ssize_t size = PyList_GET_SIZE(items.ptr());
            if (size > 0) {
                PyObject* last = PyList_GET_ITEM(items.ptr(), size - 1);
                // Only the last item is checked: [3, 8] gives 8, and a text before a final number
                // passes unnoticed. A last item that is no integer gives -1 with a TypeError,
                // which the common test below turns into a failure.
                n = PyLong_Check(last) ? PyLong_AsLongLong(last) : -1;
                if (!PyLong_Check(last)) PyErr_SetString(PyExc_TypeError, "_nRequestID_req holds request numbers");
            }
            // `last` is borrowed from this list and must not be used after this point.
            items = py::object();
            if (n == -1 && PyErr_Occurred()) return -1;
        }
        // Reached only when the conversion succeeded, so a failed assignment keeps the earlier
        // number. The results registry compares this number when it prunes: the slot of an
        // abandoned query that has its outcome stays while its number is stored here.
        st->last_query.store(n);
        return 0;
    });
}

}  // namespace

TraderSession* session_of(PyObject* self) { return state::of<TraderSession>(self); }

TraderSession& required_session_of(PyObject* self) {
    TraderSession* st = session_of(self);
    // Relies on session_of having left a Python error pending when it returned null, since
    // error_already_set picks up that error.
    if (st == nullptr) throw py::error_already_set();
    return *st;
}

void shut_down_session(TraderSession& st) {
    // The flag is stored before the wake, so a thread woken from the login wait already finds it
    // set. Callers blocked on results are not released here; close_results does that.
    st.shut_down.store(true);
    st.login_wait.wake();
}

int traverse_state(TraderSession& st, visitproc visit, void* arg) {
    // A non-zero result from a visit must end the traversal and be returned unchanged; Py_VISIT
    // below does the same by returning from this function itself.
    if (int rc = attributes::visit_objects<TraderSession>(st, kSessionAttributesObjectAttrs, visit, arg)) return rc;
    Py_VISIT(st.BrokerKey.ptr());
    // The methods are taken by reference, so the traversal changes no reference count.
    for (const py::object& method : st.request_methods) Py_VISIT(method.ptr());
    return 0;
}

// Must cover the same members as traverse_state, or a cycle that the collector finds through one
// of them may not be broken.
void clear_state(TraderSession& st) {
    attributes::clear_objects<TraderSession>(st, kSessionAttributesObjectAttrs);
    // The member is emptied before its reference is dropped, because dropping it can run Python
    // code that reaches this session again and must then find an empty member. The loop below does
    // the same for each method, one at a time.
    py::object gone = std::move(st.BrokerKey);
    for (py::object& method : st.request_methods) py::object dropped = std::move(method);
}

void install_session_attributes(py::handle cls) {
    attributes::install_objects<TraderSession>(cls, kSessionAttributesObjectAttrs);
    attributes::install_counters<TraderSession>(cls, kSessionAttributesCounterAttrs);
    attributes::install_flags<TraderSession>(cls, kSessionAttributesFlagAttrs);
    // Installed by hand because the stored form is a plain number while Python sees a deque, so
    // both directions need a conversion.
    attributes::add_getset(cls, {"_nRequestID_req", get_last_query, set_last_query, nullptr, nullptr});
}

}  // namespace fxlink::trader
