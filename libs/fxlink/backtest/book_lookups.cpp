/*
 * Answers questions about orders and trades from the session's two books. Three lookups hand the
 * lock, the books and the order index to the live session's lookup code, while the other two read
 * OrderDict directly. The wrappers take their arguments by position, so the row table near the end
 * fixes what a[0], a[1] and so on mean, and each returns a reference that the caller owns.
 */
#include "backtest/book_lookups.h"

#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "records/keys/codes.h"
#include "records/keys/positions.h"
#include "trader/orders/order_lookups.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace orders = trader::orders;

orders::LookupBooks books_of(BacktestSession& st) {
    return {st.data_lock, st.OrderDict, st.TradeDict, st.order_index.get()};
}

PyObject* symbol_trades(BacktestSession& st, Args a) {
    return orders::symbol_trades(books_of(st), a[0]).release().ptr();
}

// The live filters without the direction: the fourth argument is the memo.
PyObject* symbol_orders(BacktestSession& st, Args a) {
    // The positions follow the get_symbol_order row: a[1] is OrderStatus, a[2] CombOffsetFlag,
    // a[3] OrderMemo. Reorder the row and these lines together.
    orders::OrderFilter filter;
    filter.instrument_id = a[0];
    filter.status = a[1];
    filter.offset = a[2];
    filter.memo = a[3];
    return orders::symbol_orders(books_of(st), filter).release().ptr();
}

// The order filed under order_id, the book's own record; None when there is
// none. InstrumentID and OrderMemo are accepted and not used.
PyObject* id_order(BacktestSession& st, Args a) {
    // a[1], since InstrumentID comes first in the row. The reference found is borrowed, hence the
    // Py_NewRef on return.
    PyObject* order = dict_get(st.OrderDict, a[1]);
    if (order == nullptr) Py_RETURN_NONE;
    return Py_NewRef(order);
}

PyObject* order_trades(BacktestSession& st, Args a) { return trades_of_order(st, a[0]).release().ptr(); }

PyObject* trade_order(BacktestSession& st, Args a) {
    return orders::order_of_trade(books_of(st), a[0]).release().ptr();
}

using methods::arg;
using methods::method;
using methods::opt;

constexpr methods::Row kBookLookupRows[] = {
    {"get_symbol_trade",
     method<symbol_trades>,
     {opt("InstrumentID", "")},
     "TraderBackTestApi.get_symbol_trade(self, InstrumentID: str = '') -> list\n\n获取合约成交单"},
    {"get_symbol_order",
     method<symbol_orders>,
     {opt("InstrumentID", ""), opt("OrderStatus", ""), opt("CombOffsetFlag", ""), opt("OrderMemo", "")},
     "TraderBackTestApi.get_symbol_order(self, InstrumentID: str = '', OrderStatus: str = '', "
     "CombOffsetFlag: str = '', OrderMemo: str = '') -> list\n\n获取合约委托单"},
    {"get_id_order",
     method<id_order>,
     {arg("InstrumentID"), arg("order_id"), opt("OrderMemo", "")},
     "TraderBackTestApi.get_id_order(self, InstrumentID: str, order_id: str, OrderMemo: str = '')"},
    {"get_trade_of_order",
     method<order_trades>,
     {arg("order_id")},
     "TraderBackTestApi.get_trade_of_order(self, order_id: str)"},
    {"get_order_of_trade",
     method<trade_order>,
     {arg("trade_id")},
     "TraderBackTestApi.get_order_of_trade(self, trade_id: str) -> dict\n\n获取合约成交单对应的委托单"},
};

}  // namespace

// Two lookups in a row, the order and then its list, and a miss in either raises, where
// get_id_order answers None for an unknown id. A caller that changes the returned list changes the
// book.
py::object trades_of_order(BacktestSession& st, PyObject* order_id) {
    return item(item(st.OrderDict, order_id), keys::trades_list);
}

extern const methods::Table book_lookup_methods{kBookLookupRows};

}  // namespace fxlink::backtest
