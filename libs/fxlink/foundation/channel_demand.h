// The one accelerator beyond the channel contract that the module uses when a
// channel package offers it: a channel's demand hook. The contract gives the
// module put, put_nowait, get, get_nowait, empty, clear, blocking iteration
// and the flow-control pair, and everything the module does works on those
// alone. A package may in addition offer, as the capsule kDemandHookCapsule
// of its native module, a DemandHookApi: a producer in lock step with a
// channel's taker then learns, on the taker's own thread, the moment the
// taker has taken everything and comes back for more, and may put the next
// item there and then, instead of a thread of its own finding the channel
// empty and waking the taker.
//
// Where the package offers no hook, or a channel is not one of those that
// take it, set_demand_hook answers false and the caller keeps to the
// contract (the backtest's lock step then tests the channels' emptiness).
// Both ways give the same books and files.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::channels {

inline constexpr const char* kDemandHookCapsule = "orvane.kelchannel._kelchannel.demand_hook";

// hook(context, channel), run with the GIL held: 0, or -1 with a Python error
// set, which the take or test that ran it raises.
using DemandHook = int (*)(void* context, PyObject* channel);

// What the capsule holds.
struct DemandHookApi {
    // Sets the demand hook of `channel`; with a null `hook`, clears it if it
    // is still the one set with `context`. While a hook is set, each take
    // (get, get_nowait, a step of iteration) and each `empty` that finds
    // the channel empty first calls hook(context, channel) on the caller's
    // thread, with the GIL held and never within itself; what the hook puts
    // there the take then returns (and `empty` answers false). False when
    // `channel` takes no hook. Call with the GIL held.
    bool (*set_demand_hook)(PyObject* channel, DemandHook hook, void* context);
};

// The package's set_demand_hook for `channel` (None: false); false without
// the accelerator. Call with the GIL held; a Python error that is set stays
// set.
bool set_demand_hook(PyObject* channel, DemandHook hook, void* context);

}  // namespace fxlink::channels
