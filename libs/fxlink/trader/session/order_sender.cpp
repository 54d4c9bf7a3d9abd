// The order sender (_whilereq_order): sends order inserts and cancels once
// the session is logged in, beside the query in flight, without waiting for
// CTP's answers. After a send it records the local OrderRecord of an insert
// and hands the caller its OrderSendResult at once.
//
// Beyond the plain send: an order whose caller gave up while it was held for
// the login or by flow control is dropped; an insert built under an earlier connection (or
// before the first login) is sent with the current FrontID, SessionID and a
// fresh OrderRef; after the fatal-error shutdown every order is refused with
// a text and nothing reaches the released API; an order the API raises on
// fails alone. Each insert and cancel sent is noted with its connection until
// the broker answers it, so one lost when the line drops is recognised at the
// next reload (orders_in_flight.h).
//
// Sending is one thread's at a time (the session's send turn): the sender
// thread's for each order handed to it, or a caller's that finds the session
// logged in and no order handed before its own still waiting or being sent.
// Such a caller runs the sender's steps itself, so an order costs no hand-off
// to the sender thread and back, and orders still go out in the order they
// were handed.
#include "trader/session/order_sender.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/error_boundary.h"
#include "foundation/held_walk.h"
#include "foundation/host.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/work_turn.h"
#include "foundation/worker_loop.h"
#include "records/keys/calls.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/session.h"
#include "trader/orders/alive_orders.h"
#include "trader/returns/orders_in_flight.h"
#include "trader/session/api_guard.h"
#include "trader/session/code_tables.h"
#include "trader/session/request_fields.h"
#include "trader/session/request_results.h"
#include "trader/session/sender_steps.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

constexpr const char kOrderSent[] = "ovapi报单已报送";
constexpr const char kCancelSent[] = "ovapi撤单已报送";

// The record class's default fields as a dict, taken once: every record of
// the class starts with the same ones.
PyObject* order_defaults() {
    static py::object* defaults = new py::object(host().Order().attr("to_dict")());
    return defaults->ptr();
}

// The local OrderRecord of a sent insert: the record class's defaults, the
// nine fields of the send, then every request key that is a field of the
// record, except the request number, the direction word and the price. (The
// record class's update, membership and to_dict over its fields, done on
// the dict of its defaults.)
py::object local_order_record(PyObject* record, const py::object& n) {
    PyObject* copy = PyDict_Copy(order_defaults());
    if (copy == nullptr) throw py::error_already_set();
    py::dict order = py::reinterpret_steal<py::dict>(copy);
    PyObject* order_ptr = order.ptr();
    values::dict_set(order_ptr, keys::StatusMsg, py::str(kOrderSent));
    values::dict_set(order_ptr, keys::OrderStatus, py::str("a"));
    values::dict_set(order_ptr, keys::Direction, code_of(direction_table(), required(record, keys::Direction).ptr()));
    values::dict_set(order_ptr, keys::CombOffsetFlag, code_of(offset_table(), required(record, keys::Offset).ptr()));
    values::dict_set(order_ptr, keys::CombHedgeFlag, required(record, keys::HedgeFlag));
    values::dict_set(order_ptr, keys::LimitPrice, required(record, keys::LimitPrice));
    py::object volume = required(record, keys::Volume);
    values::dict_set(order_ptr, keys::VolumeTotalOriginal, volume);
    values::dict_set(order_ptr, keys::VolumeTotal, volume);
    values::dict_set(order_ptr, keys::RequestID, n);

    // The request's keys that are fields, set after the membership of each
    // is tested (setting a field adds no key).
    auto take = [&](PyObject* key, PyObject* value) {
        if (values::equals(key, keys::nRequestID) || values::equals(key, keys::Direction) ||
            values::equals(key, keys::LimitPrice))
            return;
        const int member = PyDict_Contains(order_ptr, key);
        if (member < 0) throw py::error_already_set();
        if (member) values::dict_set(order_ptr, key, value);
    };
    if (PyDict_Check(record)) {
        for (auto [key, value] : walks::dict_items(record)) take(key.ptr(), value.ptr());
    } else {
        for (py::handle pair : py::handle(record).attr("items")())
            take(pair[py::int_(0)].ptr(), pair[py::int_(1)].ptr());
    }
    return order;
}

// An insert built under another connection (or before the first login,
// with the ids "ovapi") takes the current ids and a fresh order reference.
void renew_identity(TraderSession& st, const PendingRequest& p) {
    PyObject* record = p.record.ptr();
    py::object front = st.FrontID;
    py::object session = st.SessionID;
    if (values::equals(required(record, keys::FrontID).ptr(), front.ptr()) &&
        values::equals(required(record, keys::SessionID).ptr(), session.ptr()))
        return;
    py::str reference(std::to_string(st.OrderRef.fetch_add(1) + 1));
    set_field(p.structure.ptr(), keys::OrderRef, reference.ptr());
    set_key(record, keys::FrontID, front.ptr());
    set_key(record, keys::SessionID, session.ptr());
    set_key(record, keys::OrderRef, reference.ptr());
    py::str order_id(values::text_of(front) + "_" + values::text_of(session) + "_" + values::text_of(reference));
    set_key(record, keys::order_id, order_id.ptr());
}

// After the shutdown: the order is refused with a text, logged and printed,
// and answered when its caller waits.
void refuse_after_shutdown(TraderSession& st, const PendingRequest& p, const py::object& n, bool wait_return) {
    std::string line = released_line(p.operation.ptr(), n.ptr(), p.record.ptr());
    session_log(st, line, true);
    if (wait_return) results::put_order_result(st, n.cast<long long>(), py::str(line).ptr());
}

// A send the API raised on (a value it cannot convert for the wire, say):
// that one order fails, logged, printed and answered like a refused send;
// the sender goes on.
void fail_send(TraderSession& st, const PendingRequest& p, const py::object& n, bool wait_return,
               const py::error_already_set& error) {
    std::string line = failed_line(p.operation.ptr(), boundary::error_text(error), n.ptr(), p.record.ptr());
    session_log(st, line, true);
    if (wait_return) results::put_order_result(st, n.cast<long long>(), py::str(line).ptr());
}

// What became of an order the calling thread began to send.
enum class Sent { Done, Handed };

// `in_caller`: the calling thread sends, the session logged in when it
// began; should the line drop during the admission wait, the order is left
// for the sender thread (Handed), which holds it for the next login while
// its caller may give up, as for every order handed to it.
Sent send_order(TraderSession& st, PyObject* item, bool in_caller) {
    const bool live = (in_caller || st.login_wait.wait(st.is_login, st.shut_down)) && !st.shut_down.load();
    PendingRequest p = unpack_pending(item);
    PyObject* record = p.record.ptr();
    py::object n = required(record, keys::nRequestID);
    const long long id = n.cast<long long>();
    const bool wait_return = flag_set(record, keys::wait_return);
    const bool no_log = flag_set(record, keys::no_log);
    if (!live) {
        refuse_after_shutdown(st, p, n, wait_return);
        return Sent::Done;
    }

    // The claim comes after every wait, so a caller that gave up during the
    // login or the flow-control wait is never sent, and a claimed one gets
    // its result.
    wait_for_admission(st, record);
    // The line dropped during the admission wait: held for the next login
    // and admitted again, so nothing is sent while logged out.
    while (!st.is_login.load()) {
        if (in_caller) return Sent::Handed;
        if (!st.login_wait.wait(st.is_login, st.shut_down) || st.shut_down.load()) {
            refuse_after_shutdown(st, p, n, wait_return);
            return Sent::Done;
        }
        wait_for_admission(st, record);
    }
    if (wait_return && !results::claim_order(st, id)) {
        session_log(st, stamps::long_form() + " -" + values::text_of(p.operation) +
                            ":调用方已停止等待,不再发送,nRequestID:" + values::text_of(n) +
                            ",参数:" + dailylog::shown(p.record.ptr()) + "\n");
        return Sent::Done;
    }
    const bool insert = values::equals(required(record, keys::reqfunc).ptr(), keys::OrderInsert);
    if (insert) renew_identity(st, p);
    py::object order_id = required(record, keys::order_id);

    // The connection the request goes out on, read before the send: one
    // that drops meanwhile is an earlier connection for the next reload. A
    // cancel is noted before its send, since its answer may come first.
    const long long connection = st.connections.load();
    if (!insert) {
        DataLock lock(st);
        returns::cancel_sent(st, order_id.ptr(), connection);
    }
    auto unsent = [&] {
        if (insert) return;
        DataLock lock(st);
        returns::cancel_settled(st, order_id.ptr());
    };
    py::object code;
    try {
        code = call_api(st, p.method, py::make_tuple(p.structure, n));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        unsent();
        fail_send(st, p, n, wait_return, e);
        return Sent::Done;
    }
    if (!code) {
        unsent();
        refuse_after_shutdown(st, p, n, wait_return);
        return Sent::Done;
    }
    std::string line = send_line(p.operation.ptr(), code.ptr(), n.ptr(), record);
    if (!no_log) session_log(st, line, false);
    py::int_ zero(0);
    if (!values::equals(code.ptr(), zero.ptr())) {
        unsent();
        if (wait_return) results::put_order_result(st, id, py::str(line).ptr());
        host().print(line);
        count_sent_request(st, record);
        return Sent::Done;
    }

    py::dict result;
    if (insert) {
        py::object book = st.OrderDict;
        // Made before the lock is taken (it reads only the request); stored
        // only when no order return has filed the order meanwhile.
        py::object local = local_order_record(record, n);
        {
            DataLock lock(st);
            int known = PyDict_Contains(book.ptr(), order_id.ptr());
            if (known < 0) throw py::error_already_set();
            // A record already there came from the broker's answer.
            if (!known) {
                orders::store_order(st, order_id.ptr(), local.ptr());
                returns::order_sent(st, order_id.ptr(), local.ptr(), connection);
            }
        }
        result[order_id] = book[order_id];
    } else {
        result[order_id] = py::str(kCancelSent);
    }
    results::put_order_result(st, id, result.ptr());
    count_sent_request(st, record);
    return Sent::Done;
}

// One order handed to the sender thread is done: counted off, never below
// zero (a PendingRequest put on the channel from elsewhere was not counted).
void handed_done(TraderSession& st) {
    long long handed = st.orders_handed.load();
    while (handed > 0 && !st.orders_handed.compare_exchange_weak(handed, handed - 1)) {
    }
}

void put_for_sender(TraderSession& st, PyObject* pending) {
    st.orders_handed.fetch_add(1);
    if (workers::put(st.sendReqQryqueue_order.ptr(), pending) < 0) {
        handed_done(st);
        throw py::error_already_set();
    }
}

// The sender thread's step: the order sent in its turn (held also while it
// waits for the login), then counted off.
void send_handed(TraderSession& st, PyObject* item) {
    struct Done {
        TraderSession& st;
        ~Done() { handed_done(st); }
    } done{st};
    st.send_turn.take();
    turns::HeldTurn held(st.send_turn);
    send_order(st, item, false);
}

// A fault of the sender itself ends it with the error set: its WorkThread
// reports it and the fatal-error shutdown follows. What the API raises on
// one order's values fails that order only.
PyObject* whilereq_order(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        return workers::run(st->sendReqQryqueue_order.ptr(), [&](PyObject* item) { send_handed(*st, item); });
    });
}

constexpr methods::Row kOrderSenderRows[] = {
    {"_whilereq_order",
     methods::method<whilereq_order>,
     {},
     "Order sender: send orders and cancels once logged in, answering at once."},
};

}  // namespace

extern const methods::Table order_sender_methods{kOrderSenderRows};

void hand_to_order_sender(TraderSession& st, PyObject* pending) {
    // Orders handed before this one are sent first: by the sender thread,
    // in their order.
    if (!st.is_login.load() || st.shut_down.load() || st.orders_handed.load() != 0 || !st.send_turn.try_take())
        return put_for_sender(st, pending);
    turns::HeldTurn held(st.send_turn);
    if (send_order(st, pending, true) == Sent::Handed) put_for_sender(st, pending);
}

}  // namespace fxlink::trader
