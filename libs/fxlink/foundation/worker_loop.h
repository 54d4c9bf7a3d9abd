// The platform's channels from C++ (put, take), and the loop of every worker
// that serves one input channel: take an item, end on the StopSentinel,
// handle the item inside the error boundary.
//
// The loop holds its items in Owned across the channel's waits (which
// release the GIL): a frame that can be unwound from such a wait must own
// nothing it would free without the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <deque>
#include <type_traits>
#include <utility>

#include "foundation/error_boundary.h"
#include "foundation/owned.h"
#include "foundation/stop_sentinel.h"

namespace fxlink::workers {

// channel.put(item): 0, or -1 with a Python error set.
int put(PyObject* channel, PyObject* item);

// The next item of `channel` (a new reference), waiting without limit; the
// channel releases the GIL while it waits. nullptr with a Python error set
// when the channel fails.
PyObject* take(PyObject* channel);

// The next item within `seconds` (a new reference); nullptr with no error set
// when none came in time, nullptr with the error set when the channel fails.
PyObject* take_within(PyObject* channel, double seconds);

// Drops the references of `items` (for a caller that keeps taken items as
// plain references across its waits).
void release(std::deque<PyObject*>& items);

// How often a worker that reads a client's channel tests whether its session
// has stopped (seconds).
inline constexpr double kStopPoll = 0.2;

// The next item of a channel the session does not own (a client's channel,
// where no StopSentinel of the session's may be left behind): a new
// reference, or nullptr with no error set once stopped() is true (tested
// every kStopPoll seconds while the channel is empty), nullptr with the error
// set when the channel fails.
template <class Stopped>
PyObject* take_until(PyObject* channel, Stopped&& stopped) {
    for (;;) {
        if (stopped()) return nullptr;
        PyObject* item = take_within(channel, kStopPoll);
        if (item != nullptr || PyErr_Occurred()) return item;
    }
}

namespace detail {

// handle(item) inside the error boundary, then the item's reference dropped:
// 1 to go on, 0 when a `handle` that returns bool returned false, -1 when it
// failed (the Python error set).
template <class Handle>
int handle_item(Owned item, Handle& handle) {
    bool go_on = true;
    PyObject* const borrowed = item.get();
    const bool ok = boundary::run([&] {
        if constexpr (std::is_same_v<decltype(handle(borrowed)), bool>)
            go_on = handle(borrowed);
        else
            handle(borrowed);
    });
    item.reset();
    if (!ok) return -1;
    return go_on ? 1 : 0;
}

// The loop of `run` and `run_until` over take_next(), which returns a new
// reference, or nullptr: with the Python error set when the channel failed,
// without one when the worker is to end.
template <class Take, class Handle>
PyObject* serve(Take&& take_next, Handle& handle) {
    for (;;) {
        PyObject* taken = take_next();
        if (taken == nullptr) {
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        }
        Owned item = Owned::steal(taken);
        if (is_stop_sentinel(item.get())) {
            item.reset();
            Py_RETURN_NONE;
        }
        const int step = handle_item(std::move(item), handle);
        if (step < 0) return nullptr;
        if (step == 0) Py_RETURN_NONE;
    }
}

}  // namespace detail

// Worker body over `channel`: hands each item (borrowed) to handle(item) until
// the StopSentinel, then returns None. A `handle` that returns bool ends the
// loop (None) by returning false. A failure of the channel or of `handle`
// ends the loop: nullptr with the Python error set, which the WorkThread
// reports on the session's exception channel.
template <class Handle>
PyObject* run(PyObject* channel, Handle&& handle) {
    return detail::serve([channel] { return take(channel); }, handle);
}

// As `run` for a worker that reads a client's channel (or one its stop puts
// no StopSentinel into): it also ends once stopped() is true, leaving what
// the channel still holds for its owner.
template <class Stopped, class Handle>
PyObject* run_until(PyObject* channel, Stopped&& stopped, Handle&& handle) {
    return detail::serve([channel, &stopped] { return take_until(channel, stopped); }, handle);
}

namespace detail {

// The loop of `run_when_ready` and `run_when_ready_until`: take_next() takes
// the next item once ready (a new reference, or nullptr: with the Python
// error set when the channel failed, without one when the worker is to end),
// between idle(true) and idle(false); before that the channel is polled
// every `poll` seconds.
template <class Take, class Ready, class Gone, class Handle, class Idle>
PyObject* serve_when_ready(PyObject* channel, Take&& take_next, double poll, Ready& ready, Gone& gone, Handle& handle,
                           Idle& idle) {
    std::deque<Owned> held;
    for (;;) {
        Owned item;
        if (ready()) {
            if (!held.empty()) {
                item = std::move(held.front());
                held.pop_front();
            } else {
                idle(true);
                PyObject* taken = take_next();
                idle(false);
                if (taken == nullptr) {
                    if (PyErr_Occurred()) return nullptr;
                    Py_RETURN_NONE;
                }
                item = Owned::steal(taken);
                if (is_stop_sentinel(item.get())) {
                    item.reset();
                    Py_RETURN_NONE;
                }
                if (!ready()) {  // logged out while waiting: the item waits for the next login
                    held.push_back(std::move(item));
                    continue;
                }
            }
            const int step = handle_item(std::move(item), handle);
            if (step < 0) {
                held.clear();
                return nullptr;
            }
            if (step == 0) {
                held.clear();
                Py_RETURN_NONE;
            }
            continue;
        }
        if (gone()) {
            held.clear();
            Py_RETURN_NONE;
        }
        PyObject* taken = take_within(channel, poll);
        if (taken == nullptr) {
            if (PyErr_Occurred()) {
                held.clear();
                return nullptr;
            }
            continue;
        }
        item = Owned::steal(taken);
        if (is_stop_sentinel(item.get())) {
            item.reset();
            held.clear();
            Py_RETURN_NONE;
        }
        held.push_back(std::move(item));
    }
}

}  // namespace detail

// As `run` for a worker that may only handle items while ready() is true (a
// session that is logged in). Items taken while it is false wait in a local
// queue in arrival order, and are handled in that order, before any newer
// item, once ready() turns true (tested at least once a second). The
// StopSentinel ends the loop at once, also while items wait (they stay
// unhandled); so does gone() turning true while the worker waits (a session
// that has shut down and will never be ready again), and a `handle` that
// returns bool returning false. idle(true) is called,
// with the GIL held, right before the worker waits for an item while ready
// with nothing held, and idle(false) as soon as the wait returns.
template <class Ready, class Gone, class Handle, class Idle = void (*)(bool)>
PyObject* run_when_ready(PyObject* channel, Ready&& ready, Gone&& gone, Handle&& handle, Idle&& idle = [](bool) {}) {
    return detail::serve_when_ready(channel, [channel] { return take(channel); }, 1.0, ready, gone, handle, idle);
}

// As `run_when_ready` for a worker that reads a client's channel: it also
// ends once stopped() is true (tested every kStopPoll seconds while the
// channel is empty, also before ready() turns true), leaving what the
// channel still holds for its owner.
template <class Ready, class Stopped, class Handle, class Idle = void (*)(bool)>
PyObject* run_when_ready_until(
    PyObject* channel, Ready&& ready, Stopped&& stopped, Handle&& handle, Idle&& idle = [](bool) {}) {
    return detail::serve_when_ready(
        channel, [channel, &stopped] { return take_until(channel, stopped); }, kStopPoll, ready, stopped, handle, idle);
}

}  // namespace fxlink::workers
