/*
 * Carries out subscribe and unsubscribe commands by putting them on the subscribe queue and
 * bringing the session's books in line under their lock. handle_subscription picks the step by the
 * key a message contains and returns whether it was such a command. A command with unusable ids is
 * logged and dropped, while errors from the queue or the books go to the caller.
 */
#include "foundation/subscription_steps.h"

#include <pybind11/pybind11.h>

#include "foundation/error_boundary.h"
#include "foundation/held_lock.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"

namespace py = pybind11;

namespace fxlink::commands {
namespace {

void raise_if_failed(int status) {
    if (status < 0) throw py::error_already_set();
}

void put(PyObject* channel, PyObject* item) {
    if (!py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(channel, keys::put, item)))
        throw py::error_already_set();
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
    // Hashing all ids up front stops a bad one before anything is queued or a book is half
    // changed.
    for (py::handle id : ids)
        if (PyObject_Hash(id.ptr()) == -1) throw py::error_already_set();
    return ids;
}

// The ids, or an empty object after logging a command whose ids are unusable.
py::object usable_ids(CommandSession& session, PyObject* message, PyObject* key) {
    try {
        return ids_of(message, key);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they are not swallowed
        // as a bad command.
        if (!e.matches(PyExc_Exception)) throw;
        log_command(session, "订阅命令丢弃,合约代码不可用,错误信息:" + boundary::error_text(e), message);
        // A null object, which callers test with !ids; an empty list is not null and counts as
        // usable.
        return py::object();
    }
}

void subscribe(const SubscriptionBooks& books, CommandSession& session, PyObject* message) {
    py::object ids = usable_ids(session, message, keys::Subscribe);
    if (!ids) return;
    // Queued before the lock is taken, so a put that blocks does not hold up other users of the
    // books.
    put(books.subscribe_queue, message);
    if (!books.subscribe_clears_unsubscribed) return;
    locks::HeldLock lock(books.lock);
    // Discarding an id that is not in the set is no error, so repeated ids do no harm.
    for (py::handle id : ids) raise_if_failed(PySet_Discard(books.unsubscribed, id.ptr()));
}

void unsubscribe(const SubscriptionBooks& books, CommandSession& session, PyObject* message) {
    py::object ids = usable_ids(session, message, keys::UnSubscribe);
    if (!ids) return;
    py::list chosen;
    {
        locks::HeldLock lock(books.lock);
        // Only ids that are quoted and not in positions are chosen: of a, b and c, with a and b
        // quoted and b in positions, just a is left.
        for (py::handle id : ids) {
            const int quoted = PyDict_Contains(books.quotes, id.ptr());
            raise_if_failed(quoted);
            if (!quoted) continue;
            const int held = PyDict_Contains(books.positions, id.ptr());
            raise_if_failed(held);
            if (!held) chosen.append(id);
        }
    }
    if (chosen.size() == 0) return;

    // A list of its own: the market-data session may rewrite it in place.
    PyObject* forwarded = PySequence_List(chosen.ptr());
    if (forwarded == nullptr) throw py::error_already_set();
    py::dict forward;
    forward[py::handle(keys::UnSubscribe)] = py::reinterpret_steal<py::list>(forwarded);
    put(books.subscribe_queue, forward.ptr());

    locks::HeldLock lock(books.lock);
    for (py::handle id : chosen) {
        for (PyObject* book : {books.quotes, books.snapshots}) {
            // The lock was free during the put, and an id may occur twice in the command, so the
            // entry can be gone by now; deleting an absent key would raise KeyError.
            const int present = PyDict_Contains(book, id.ptr());
            raise_if_failed(present);
            if (present) raise_if_failed(PyDict_DelItem(book, id.ptr()));
        }
        raise_if_failed(PySet_Add(books.unsubscribed, id.ptr()));
    }
}

}  // namespace

bool handle_subscription(const SubscriptionBooks& books, CommandSession& session, PyObject* message) {
    int has = PySequence_Contains(message, keys::Subscribe);
    raise_if_failed(has);
    // A message with both keys is handled as a subscribe only.
    if (has) {
        // Without a queue the command still counts as handled, but neither the queue nor the books
        // are touched.
        if (books.subscribe_queue != Py_None) subscribe(books, session, message);
        return true;
    }
    has = PySequence_Contains(message, keys::UnSubscribe);
    raise_if_failed(has);
    if (has) {
        if (books.subscribe_queue != Py_None) unsubscribe(books, session, message);
        return true;
    }
    return false;
}

}  // namespace fxlink::commands
