/*
 * Posts a shared marker on the trade-return queue to wake parked fills.
 */
#include "trader/returns/trade_wake.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace fxlink::trader::returns {

PyObject* fill_wake_marker() {
    static PyObject* marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return marker;
}

void wake_parked_fills(TraderSession& st) {
    if (st.parked_fills.load() <= 0) return;
    if (st.fill_wake_posted.exchange(true)) return;
    try {
        st.OnRtnTradequeue.attr("put")(py::handle(fill_wake_marker()));
    } catch (...) {
        // With the flag left set after a failed put, later calls would return early and post
        // nothing.
        st.fill_wake_posted.store(false);
        throw;
    }
}

}  // namespace fxlink::trader::returns
