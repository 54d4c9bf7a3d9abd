/*
 * Turns the counts into a new Python dict, with `open_volume` and `otr` passed through as the
 * objects the caller made, since `otr` can be an int or a float.
 */
#include "trader/orders/order_risk_values.h"

#include "records/keys/account.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"

namespace py = pybind11;

namespace fxlink::trader::orders {

py::dict risk_stats(const RiskCounts& n, const py::object& open_volume, const py::object& otr, bool open_and_close) {
    py::dict out;
    out[py::handle(keys::cancel_count)] = py::int_(n.cancel_count);
    out[py::handle(keys::open_volume)] = open_volume;
    out[py::handle(keys::order_count)] = py::int_(n.order_count);
    out[py::handle(keys::self_trade_count)] = py::int_(n.self_trade_count);
    out[py::handle(keys::order_exe)] = py::int_(n.order_exe);
    out[py::handle(keys::otr)] = otr;
    out[py::handle(keys::repeat)] = py::int_(n.repeat);
    // Without the flag these keys are absent, not 0, so a reader must not expect them.
    if (open_and_close) {
        out[py::handle(keys::repeat_open)] = py::int_(n.repeat_open);
        out[py::handle(keys::repeat_close)] = py::int_(n.repeat_close);
    }
    return out;
}

}  // namespace fxlink::trader::orders
