/*
 * Drains a channel into a TriggerBatch: one wait for the first item, then takes without waiting
 * until the channel is empty, fails or yields the stop item. Both entry points share that drain
 * and differ only in how long they wait for the first item.
 */
#include "trader/responses/snapshot_trigger_batch.h"

#include <pybind11/pybind11.h>

#include <algorithm>

#include "foundation/stop_sentinel.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"

namespace fxlink::snapshots {

void TriggerBatch::add(PyObject* item) {
    if (is_stop_sentinel(item)) {
        stop = true;
        return;
    }
    Trigger trigger;
    if (values::is_text(item, "order"))
        trigger = Trigger::Order;
    else if (values::is_text(item, "trade"))
        trigger = Trigger::Trade;
    else
        return;
    // The first place is kept: order, trade, order gives Order, Trade.
    if (std::find(in_order.begin(), in_order.end(), trigger) == in_order.end()) in_order.push_back(trigger);
}

namespace detail {

namespace {

// `taken` is a new reference, or nullptr.
int take_trigger_rest(PyObject* channel, PyObject* taken, TriggerBatch& batch) {
    while (taken != nullptr) {
        batch.add(pybind11::reinterpret_steal<pybind11::object>(taken).ptr());  // dropped once added
        if (batch.stop) return 0;
        taken = workers::take_within(channel, 0.0);
    }
    // Null ends the loop both for an empty channel and for a failure; the error indicator decides
    // which.
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int take_batch(PyObject* channel, TriggerBatch& batch) {
    return take_trigger_rest(channel, workers::take(channel), batch);
}

int take_batch_within(PyObject* channel, double idle_seconds, TriggerBatch& batch) {
    PyObject* item = workers::take_within(channel, idle_seconds);
    // Checked before the drain, which would return 0 for a timeout.
    if (item == nullptr && !PyErr_Occurred()) return 1;
    return take_trigger_rest(channel, item, batch);
}

}  // namespace detail
}  // namespace fxlink::snapshots
