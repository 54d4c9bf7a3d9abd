// The channel's size probe, offered by the native channel module as the
// capsule kSizeProbeCapsule: a worker that polls a channel for emptiness can
// read the channel's live item count without the GIL and take the GIL only
// when the count says its authoritative test may succeed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "handoff.h"

namespace fxlink::kelchannel {

inline constexpr const char* kSizeProbeCapsule = "orvane.kelchannel._kelchannel.size_probe";

// A channel's note of its takers' demand: how many items were ever put, and
// that count when a taker last found the channel empty (a get that had to
// wait or failed, or an `empty` that answered true). Both change only with
// the GIL held. `asked == puts` says the taker has taken everything put and
// come back for more.
struct Demand {
    std::atomic<std::uint64_t> puts{0};
    std::atomic<std::uint64_t> asked{0};
};

struct SizeProbe {
    // The live item count of `channel`, readable without the GIL for as long
    // as the caller holds a reference to the channel; nullptr when `channel`
    // is not a ThreadChan whose `empty` is the native one. Call with the GIL.
    const std::atomic<Py_ssize_t>* (*size_of)(PyObject* channel);
    // The count of GIL releases by threads going to wait; a poller that
    // waits on counts bumps it too, once it has released the GIL.
    GilReleases* gil_releases;
    // The count of GIL releases when `channel`'s items last changed (made
    // with the GIL held): a release counted after it is the changer's or a
    // later one. Same validity as size_of; nullptr where size_of is.
    const ChangeMark* (*mark_of)(PyObject* channel);
    // The demand note of `channel`; same validity as size_of, nullptr where
    // size_of is.
    const Demand* (*demand_of)(PyObject* channel);
    // Whether a waiter may spin now (handoff.h); callable without the GIL.
    bool (*may_spin)();
    // The process's change signal, which the takes and takers' demand notes
    // of watched channels raise; a poller of counts sleeps on it instead of
    // spinning.
    ChangeSignal* changes;
    // The watcher count of `channel`, which a poller raises while it sleeps
    // on the signal for that channel; same validity as size_of, nullptr
    // where size_of is.
    Watchers* (*watchers_of)(PyObject* channel);
    // Sets the refill of `channel` (nullptr `fill`: clears it, if it is
    // still the one set with `context`); false when
    // `channel` has no demand note (demand_of is nullptr). A blocking or
    // non-blocking get that finds the channel empty first notes the demand,
    // then calls fill(context, channel) with the GIL held: a producer in lock
    // step with the taker may put its next item there, on the taker's own
    // thread, instead of being woken to do it. `fill` returns 0, or -1 with
    // a Python error set that the take then raises (an interrupt that came
    // while it ran, for one). While a refill is set, takes do not raise the change signal
    // (the refill's owner reads the demand note, not the count). Call with
    // the GIL.
    bool (*set_refill)(PyObject* channel, int (*fill)(void* context, PyObject* channel), void* context);
    // Marks `channel` urgent (handoff.h: its takers take the GIL back before
    // other waiters that wake meanwhile); false when it is not a ThreadChan.
    // Call with the GIL.
    bool (*set_urgent)(PyObject* channel);
    // The count of takers of urgent channels taking the GIL back (handoff.h),
    // readable without the GIL.
    const UrgentTakers* urgent;
};

}  // namespace fxlink::kelchannel
