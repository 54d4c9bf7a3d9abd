/*
 * Applies the gathered fills of one order to the session's books and then publishes the result.
 * The fill summary comes first and leaves trades_list on the batch; each applicable fill is then
 * routed by its offset flag and by whether it belongs to a leg. Positions are read back only after
 * the last fill and the spread distribution, so what is pushed reflects the whole batch. The
 * account, the follow-up queries and the trade push come last.
 */
#include "trader/returns/trade_batch.h"

#include <string>

#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/keys/calls.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/order_book_index.h"
#include "trader/orders/order_fill_summary.h"
#include "trader/orders/trades_of_order.h"
#include "trader/returns/account_after_fills.h"
#include "trader/returns/closing_fills.h"
#include "trader/returns/detail_closes.h"
#include "trader/returns/opening_fills.h"
#include "trader/returns/spread_closes.h"
#include "trader/session/answer_routing.h"
#include "trader/session/request_builder.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

// The order's fills and average price, written only to the order's record
// in the book (a reconnection may have emptied it).
void fill_summary(Batch& b) {
    TraderSession& st = *b.st;
    // An order in status 'a' gets no summary, and trades_list stays as it was.
    if (is_code(field(b.order, keys::OrderStatus).ptr(), 'a')) return;
    DataLock lock(st);
    PyObject* stored = PyDict_GetItemWithError(st.OrderDict.ptr(), b.order_id.ptr());
    if (stored == nullptr) {
        // A null result means either a missing key or a failed lookup; only the pending Python
        // error tells them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        b.trades_list = orders::trades_of_order(st, b.order_id.ptr());
        return;
    }
    // The lookup returns a borrowed reference; this one keeps the record alive while the summary
    // is attached and read back.
    py::object held = py::reinterpret_borrow<py::object>(stored);
    orders::attach_fill_summary(st, stored, b.order_id.ptr());
    st.order_index->changed(st.OrderDict.ptr(), b.order_id.ptr());
    b.trades_list = py::reinterpret_borrow<py::list>(field(stored, keys::trades_list));
}

bool is_leg(const Batch& b, const py::object& instrument_id) {
    return b.two_legs() && (values::equals(instrument_id, b.legs[0]) || values::equals(instrument_id, b.legs[1]));
}

// A '4' fill counts as a leg fill only if the order has two legs and the instrument is one of
// them; otherwise it takes the single-instrument path. Every OffsetFlag other than '0' is treated
// as a close.
void apply_fill(Batch& b, const PendingFill& f) {
    FillContext c = fill_context(b.books, f.record.ptr());
    PyObject* fill = f.record.ptr();
    const bool leg_fill =
        is_code(field(fill, keys::TradeType).ptr(), '4') && is_leg(b, field(fill, keys::InstrumentID));
    if (is_code(field(fill, keys::OffsetFlag).ptr(), '0')) {
        if (leg_fill)
            leg_open(b, c);
        else
            plain_open(b.books, c);
    } else if (leg_fill) {
        close_spread_fill(b, c);
    } else {
        close_one_instrument(b, c);
    }
}

// Fills registered before the latest connection are in the books the login
// chain reloaded; they still count in their order's grouping.
void log_reloaded_fills(Batch& b) {
    std::string ids;
    for (const PendingFill& f : b.fills) {
        if (f.applies) continue;
        if (!ids.empty()) ids += ",";
        ids += values::text_of(f.trade_id);
    }
    if (ids.empty()) return;
    fill_log(*b.st, " -成交回报在重新连接前已登记,重新登录后的持仓明细已含此成交,不再计入持仓明细,trade_id:" + ids +
                        ",order_id:" + values::text_of(b.order_id) + "\n");
}

}  // namespace

void run_batch(Batch& b) {
    TraderSession& st = *b.st;
    fill_summary(b);

    b.legs_symbols.add(b.instrument_id);
    for (const py::object& leg : b.legs) b.legs_symbols.add(leg);
    // Reset for each batch, because find_leg2_direction leaves a direction that is already set
    // alone.
    b.leg2_close_Direction = py::str("");
    if (records::is_combination_id(b.instrument_id.ptr()) && is_code(field(b.order, keys::CombOffsetFlag).ptr(), '0') &&
        b.two_legs())
        spread_open_setup(b);

    log_reloaded_fills(b);
    // Fills with applies false leave the books untouched here, as counting them again would double
    // them, but they are still in the trade push below.
    for (const PendingFill& f : b.fills)
        if (f.applies) apply_fill(b, f);
    spread_open_distribution(b);

    // Runs with no DataLock taken in this function; each instrument is pushed as its own one-entry
    // payload and gets its own position query.
    for (const py::object& instrument : b.legs_symbols.items()) {
        py::object position =
            py::handle(b.self).attr("get_position")(py::arg("InstrumentID") = instrument, py::arg("_ctp") = true);
        py::dict payload;
        payload[instrument] = position;
        push_copy(st, keys::pos, payload.ptr());
        send_unattended_query(st, keys::ReqQryInvestorPosition, instrument.ptr());
    }
    recompute_account(b);
    send_unattended_query(st, keys::ReqQryTradingAccount);

    py::dict trades;
    for (const PendingFill& f : b.fills) trades[f.trade_id] = f.record;
    push_copy(st, keys::trade, trades.ptr());
    // Only the name of the book is queued, not the records.
    st.save_data_queue.attr("put_nowait")(py::handle(keys::trade));
}

}  // namespace fxlink::trader::returns
