// The backtest's trade-return processor (_checkOnRtnTrade), which the
// session carries but does not start. Each trade return is one fill: it is
// registered once in _TradeDict, tied to its order, the order's trades_list
// and trade_price are written, and the fill is applied and refreshed
// (fill_copy.h) before the next item is taken.
//
// Items taken before the login wait in arrival order and are handled first
// once the session is logged in; the StopSentinel ends the processor at once.
// A fill whose order the book does not hold yet is parked, with later fills
// of the same order behind it, while other fills go on; it is applied, with
// its own arrival time, once its order is filed (tested at each item and
// every tenth of a second while fills are parked). One parked longer than
// `_trade_order_wait` seconds (60) is logged once. An error ends the
// processor; what was written stays.
#include <string>

#include "backtest/book_lookups.h"
#include "backtest/fill_copy.h"
#include "backtest/mapping_access.h"
#include "backtest/return_copies.h"
#include "foundation/error_boundary.h"
#include "foundation/held_lock.h"
#include "foundation/values.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/order_fill_summary.h"
#include "trader/orders/order_lookups.h"
#include "trader/returns/trade_return_frame.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// How often parked fills look for their orders, seconds.
constexpr double kParkedPoll = 0.1;

class TradeReturnCopy : public trader::returns::TradeReturnFrame {
public:
    TradeReturnCopy(PyObject* self, BacktestSession& st)
        : TradeReturnFrame(self, st.OnRtnTradequeue.ptr(), st.data_lock, st.TradeDict, st.FrontID, st.SessionID,
                           st.is_login, kParkedPoll),
          st_(st) {}

private:
    py::dict order_of(const py::object&, const py::object& trade_id) override {
        return trader::orders::order_of_trade({st_.data_lock, st_.OrderDict, st_.TradeDict, st_.order_index.get()},
                                              trade_id.ptr());
    }

    void log(const std::string& text) override { copy_log(st_, text); }

    // The order's trades_list (the book's own) and trade_price, unless the
    // order's status is unknown ("a").
    void write_trade_price(const py::dict& order, const py::object& order_id) {
        if (trader::returns::is_code(item(order, keys::OrderStatus).ptr(), 'a')) return;
        locks::HeldLock lock(st_.data_lock);
        py::object trades = trades_of_order(st_, order_id.ptr());
        py::object record = item(st_.OrderDict, order_id.ptr());
        set_item(record, keys::trades_list, trades);
        if (!values::truthy(trades)) return;
        if (!values::truthy(item(record, keys::VolumeTraded))) {
            copy_log(st_, " -委托单成交数量为0,不计算成交均价,order_id:" + values::text_of(order_id) + "\n");
            return;
        }
        trader::orders::write_fill_summary(record.ptr(), order_id.ptr(), py::reinterpret_borrow<py::list>(trades),
                                           [this](const std::string& text) { copy_log(st_, text); });
    }

    void proceed(const py::object& rsp, const py::object& trade_id, const py::dict& order, double arrival) override {
        FillCopy f;
        f.self = self_;
        f.st = &st_;
        f.rsp = rsp;
        f.trade_id = trade_id;
        f.order = order;
        f.order_id = item(order, keys::order_id);
        f.t = arrival;
        write_trade_price(order, f.order_id);
        f.books = backtest_fill_books(self_, st_, rsp.ptr());
        apply_fill_copy(f);
        refresh_after_fill(f);
    }

    BacktestSession& st_;
};

PyObject* check_on_rtn_trade(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TradeReturnCopy processor(self, state_of(self));
        processor.run();
        Py_RETURN_NONE;
    });
}

constexpr methods::Row kTradeReturnCopyRows[] = {
    {"_checkOnRtnTrade",
     methods::method<check_on_rtn_trade>,
     {},
     "回报队列,接收所有回报,并对业务数据做相应计算\n"
     "循环中不能有耗时运算不能阻塞,否则影响其他回报进来"},
};

}  // namespace

extern const methods::Table trade_return_copy_methods{kTradeReturnCopyRows};

}  // namespace fxlink::backtest
