/*
 * Lets Python read and assign the session's order frame as an ordinary attribute. With a snapshot
 * writer, a read goes through current_frame, which is handed the lock, the order book, the stored
 * frame and the stale flag; without one, the stored frame is returned as it stands. An assignment
 * replaces the stored frame directly.
 */
#include "backtest/order_frame_attribute.h"

#include "backtest/session_state.h"
#include "foundation/error_boundary.h"
#include "foundation/state_attributes.h"
#include "trader/responses/book_frames.h"
#include "trader/responses/snapshot_writes.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* get_orders(PyObject* self, void*) {
    BacktestSession* st = session_of(self);
    if (st == nullptr) return nullptr;
    return boundary::call([&]() -> PyObject* {
        py::object frame = st->snapshots ? snapshots::current_frame(st->data_lock.ptr(), st->OrderDict.ptr(),
                                                                    st->OrderData, st->snapshots->order_frame_stale,
                                                                    snapshots::FrameBook::Orders, false)
                                         : st->OrderData;
        // A null frame would otherwise be released as a null result with no Python error set.
        if (!frame) return attributes::missing(self, "_OrderData");
        return frame.release().ptr();
    });
}

int set_orders(PyObject* self, PyObject* value, void*) {
    // Python deletes an attribute by calling its setter with a null value, so this comes before
    // the value is borrowed.
    if (attributes::refuse_delete(self, value, "_OrderData") < 0) return -1;
    BacktestSession* st = session_of(self);
    if (st == nullptr) return -1;
    st->OrderData = py::reinterpret_borrow<py::object>(value);
    // Clearing the flag keeps the next read from rebuilding over the frame just assigned.
    if (st->snapshots) st->snapshots->order_frame_stale.store(false);
    return 0;
}

PyGetSetDef kOrders = {"_OrderData", get_orders, set_orders, nullptr, nullptr};

}  // namespace

void install_order_frame_attribute(py::handle cls) { attributes::add_getset(cls, kOrders); }

}  // namespace fxlink::backtest
