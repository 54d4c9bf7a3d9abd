/*
 * Prices the closes of one side in a single pass, keeping running totals of the volume opened and
 * closed.
 */
#include "trader/rates/close_today_split.h"

namespace fxlink::trader::rates {

// With an open of 5, then closes of 3 and 4, the first close has room 5 and pays close-today on
// all 3; the second has room 2 and pays close-today on 2 and close on 2.
double side_close_commission(const std::vector<SideTrade>& ordered, bool by_trade_id, double volume_multiple,
                             const CommissionRates& rates) {
    double total = 0.0;
    double closed = 0.0;  // C: volume of the side's closes before this one
    double opened = 0.0;  // O: volume of the side's opens before it
    for (const SideTrade& trade : ordered) {
        if (trade.open) {
            opened += trade.volume;
            continue;
        }
        const double close_lot = per_lot_commission(trade.price, volume_multiple, rates.close);
        const double today_lot = per_lot_commission(trade.price, volume_multiple, rates.close_today);
        const double room = opened - closed;
        double fee;
        if (closed >= opened)
            fee = trade.volume * close_lot;
        else if (trade.volume <= room)
            fee = trade.volume * today_lot;
        else
            fee = room * today_lot + (trade.volume - room) * close_lot;
        if (by_trade_id && trade.named) return fee;
        total += fee;
        closed += trade.volume;
    }
    return total;
}

}  // namespace fxlink::trader::rates
