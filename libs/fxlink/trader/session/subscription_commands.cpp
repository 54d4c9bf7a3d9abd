/*
 * Carries out subscribe and unsubscribe commands from the client. handle_subscription picks the
 * command by its key, the ids are copied and checked, the command is put on Subscribequeue, and
 * then the books are updated under data_lock. Commands with unusable ids are logged and dropped
 * before anything is forwarded or changed.
 */
#include "trader/session/subscription_commands.h"

#include <pybind11/pybind11.h>

#include "foundation/error_boundary.h"
#include "foundation/worker_loop.h"
#include "records/keys.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// Takes the result of a C API call that reports failure as a negative number with a Python error
// set; 0 and 1 both pass, so yes/no answers can be checked too.
void check(int status) {
    if (status < 0) throw py::error_already_set();
}

// The command's ids: its list copied (the market-data session may rewrite the
// forwarded list in place), or the one id it names. Every id must be
// hashable, since the books are keyed by id.
py::list ids_of(PyObject* message, PyObject* key) {
    PyObject* value = PyObject_GetItem(message, key);
    if (value == nullptr) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(value);
    py::list ids;
    if (PyList_Check(value)) {
        ids = py::reinterpret_steal<py::list>(PySequence_List(value));
        if (!ids) throw py::error_already_set();
    } else {
        ids.append(held);
    }
    for (py::handle id : ids)
        if (PyObject_Hash(id.ptr()) == -1) throw py::error_already_set();
    return ids;
}

// The ids, or an empty object after logging a command whose ids are unusable.
py::object usable_ids(TraderSession& st, PyObject* message, PyObject* key) {
    try {
        return ids_of(message, key);
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions drop the command; others, such as KeyboardInterrupt, go on to
        // the caller.
        if (!e.matches(PyExc_Exception)) throw;
        log_command(st, "订阅命令丢弃,合约代码不可用,错误信息:" + boundary::error_text(e), message);
        return py::object();
    }
}

void subscribe(TraderSession& st, PyObject* message) {
    if (st.Subscribequeue.is_none()) return;
    py::object ids = usable_ids(st, message, keys::Subscribe);
    if (!ids) return;
    // The ids were copied before this put, because the receiver may change the message's list as
    // soon as it has it.
    check(workers::put(st.Subscribequeue.ptr(), message));
    DataLock lock(st);
    for (py::handle id : ids) check(PySet_Discard(st.UnsubQuote.ptr(), id.ptr()));
}

// Forwards only ids that are quoted and not in Position. With a, b and c requested, a and b in
// Quote and b in Position, only a is unsubscribed; if no id remains, nothing is sent.
void unsubscribe(TraderSession& st, PyObject* message) {
    if (st.Subscribequeue.is_none()) return;
    py::object ids = usable_ids(st, message, keys::UnSubscribe);
    if (!ids) return;
    py::list chosen;
    {
        DataLock lock(st);
        for (py::handle id : ids) {
            int quoted = PyDict_Contains(st.Quote.ptr(), id.ptr());
            check(quoted);
            if (!quoted) continue;
            int held = PyDict_Contains(st.Position.ptr(), id.ptr());
            check(held);
            if (!held) chosen.append(id);
        }
    }
    if (chosen.size() == 0) return;

    // A list of its own: the market-data session may rewrite it in place.
    PyObject* forwarded = PySequence_List(chosen.ptr());
    if (forwarded == nullptr) throw py::error_already_set();
    py::dict forward;
    forward[py::handle(keys::UnSubscribe)] = py::reinterpret_steal<py::list>(forwarded);
    check(workers::put(st.Subscribequeue.ptr(), forward.ptr()));

    DataLock lock(st);
    for (py::handle id : chosen) {
        for (PyObject* book : {st.Quote.ptr(), st.DepthMarketData.ptr()}) {
            // data_lock was released for the put, so an entry may have gone since the ids were
            // chosen, and a repeated id is already deleted on its second pass. Deleting an absent
            // key would raise KeyError.
            int present = PyDict_Contains(book, id.ptr());
            check(present);
            if (present) check(PyDict_DelItem(book, id.ptr()));
        }
        check(PySet_Add(st.UnsubQuote.ptr(), id.ptr()));
    }
}

}  // namespace

// Returns true once either key is found, even if the command was dropped or had no effect, and
// false when neither is present. A message with both keys is handled as a subscribe only.
bool handle_subscription(TraderSession& st, PyObject* message) {
    int has = PySequence_Contains(message, keys::Subscribe);
    check(has);
    if (has) {
        subscribe(st, message);
        return true;
    }
    has = PySequence_Contains(message, keys::UnSubscribe);
    check(has);
    if (has) {
        unsubscribe(st, message);
        return true;
    }
    return false;
}

}  // namespace fxlink::trader
