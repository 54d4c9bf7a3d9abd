// The live item count of a platform channel, read without the GIL, for
// workers that poll channels for emptiness: they sleep and test the count
// with the GIL released, and take the GIL for their real test only when the
// count allows it to succeed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace fxlink::kelchannel {
struct ChangeSignal;
}

namespace fxlink::channels {

// The count of `channel`, valid while a reference to the channel is held;
// nullptr when the channel package offers no probe or the channel's `empty`
// is not the native one (the caller then tests with the GIL each time).
// Call with the GIL held.
const std::atomic<Py_ssize_t>* live_size(PyObject* channel);

// The channel package's count of GIL releases by threads going to wait
// (kelchannel/handoff.h), which a poller of counts bumps once it has
// released the GIL and reads to take the GIL when another thread has just
// let it go; nullptr without the probe.
std::atomic<std::uint64_t>* gil_releases();

// The count of GIL releases when `channel`'s items last changed, valid as
// live_size is; nullptr where live_size is. A poller that sees the count it
// waits for spins for a release past this mark.
const std::atomic<std::uint64_t>* change_mark(PyObject* channel);

// The demand note of `channel` (items put, and that count when a taker last
// found the channel empty), valid as live_size is; nullptr where live_size
// is. When the two are equal, the taker has taken everything put and come
// back for more.
struct Demand {
    const std::atomic<std::uint64_t>* puts;
    const std::atomic<std::uint64_t>* asked;
    bool met() const { return asked->load() == puts->load(); }
};
bool demand(PyObject* channel, Demand& out);

// Whether a waiter may spin now: only while the machine has a processor to
// spare (kelchannel/handoff.h); false without the probe. Callable without the
// GIL once any other function here has been called with it.
bool may_spin();

// The channel package's change signal, on which a poller of counts sleeps
// (kelchannel/handoff.h); nullptr without the probe. Call with the GIL held.
kelchannel::ChangeSignal* change_signal();

// The count of pollers watching `channel`: while it is above 0 the channel's
// takes and demand notes raise the change signal. Valid as live_size is;
// nullptr where live_size is.
std::atomic<int>* watchers(PyObject* channel);

// Sets (or, with nullptr `fill`, clears if still set with `context`) the refill of `channel`
// (kelchannel/size_probe.h): a take that finds it empty calls
// fill(context, channel) with the GIL held (and raises the error of a fill
// that returns -1 with one set). False when the channel offers
// none. Call with the GIL held.
bool set_refill(PyObject* channel, int (*fill)(void* context, PyObject* channel), void* context);

// Marks `channel` urgent: a taker that has its item takes the GIL back
// before other channels' waiters that wake meanwhile (the quotes' channels,
// so that a quote does not wait behind the order flow's lock-step hand-offs).
// False when it is no ThreadChan of the channel package (or the package has
// no probe). Call with the GIL held.
bool set_urgent(PyObject* channel);

// The count of takers of urgent channels that have their item and are taking
// the GIL back, readable without the GIL; nullptr without the probe. Call
// with the GIL held.
const std::atomic<int>* urgent_takers();

// Wakes the pollers sleeping on the change signal, after a count they may
// wait on has changed. Call with the GIL held; a Python error that is set
// stays set.
void signal_change();

}  // namespace fxlink::channels
