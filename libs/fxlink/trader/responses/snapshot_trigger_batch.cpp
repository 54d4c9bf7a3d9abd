#include "trader/responses/snapshot_trigger_batch.h"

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
    if (std::find(in_order.begin(), in_order.end(), trigger) == in_order.end()) in_order.push_back(trigger);
}

namespace detail {

int take_batch(PyObject* channel, TriggerBatch& batch) {
    PyObject* item = workers::take(channel);
    while (item != nullptr) {
        batch.add(item);
        Py_DECREF(item);
        if (batch.stop) return 0;
        item = workers::take_within(channel, 0.0);
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace detail
}  // namespace fxlink::snapshots
