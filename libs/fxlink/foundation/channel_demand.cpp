/*
 * Hands a demand hook to the channel package through a function table looked up once in a capsule;
 * a failed lookup is remembered too, and later calls then answer false.
 */
#include "foundation/channel_demand.h"

namespace fxlink::channels {
namespace {

// The package's hooks, looked up once; nullptr without them.
const DemandHookApi* hooks() {
    static const DemandHookApi* const found = [] {
        PyObject *type, *value, *traceback;
        // The import may fail and set its own error, so the caller's pending error is set aside
        // first.
        PyErr_Fetch(&type, &value, &traceback);
        auto* api = static_cast<const DemandHookApi*>(PyCapsule_Import(kDemandHookCapsule, 0));
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return api;
    }();
    return found;
}

}  // namespace

bool set_demand_hook(PyObject* channel, DemandHook hook, void* context) {
    if (channel == nullptr || channel == Py_None) return false;
    const DemandHookApi* api = hooks();
    return api != nullptr && api->set_demand_hook(channel, hook, context);
}

}  // namespace fxlink::channels
