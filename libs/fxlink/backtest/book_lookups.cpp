#include "backtest/book_lookups.h"

#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "foundation/class_registry.h"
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

PyObject* get_symbol_trade(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"InstrumentID"};
    static const Parameters params{"get_symbol_trade", names, 1, 0, false};
    return bound_method<1>(self, params, args, nargsf, kwnames, [](BacktestSession& st, PyObject** a) {
        return orders::symbol_trades(books_of(st), arg_or(a, 0, keys::empty)).release().ptr();
    });
}

// The live filters without the direction: the fourth argument is the memo.
PyObject* get_symbol_order(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"InstrumentID", "OrderStatus", "CombOffsetFlag", "OrderMemo"};
    static const Parameters params{"get_symbol_order", names, 4, 0, false};
    return bound_method<4>(self, params, args, nargsf, kwnames, [](BacktestSession& st, PyObject** a) {
        orders::OrderFilter filter;
        filter.instrument_id = a[0];
        filter.status = a[1];
        filter.offset = a[2];
        filter.memo = a[3];
        return orders::symbol_orders(books_of(st), filter).release().ptr();
    });
}

// The order filed under order_id, the book's own record; None when there is
// none. InstrumentID and OrderMemo are accepted and not used.
PyObject* get_id_order(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"InstrumentID", "order_id", "OrderMemo"};
    static const Parameters params{"get_id_order", names, 3, 2, false};
    return bound_method<3>(self, params, args, nargsf, kwnames, [](BacktestSession& st, PyObject** a) -> PyObject* {
        PyObject* order = dict_get(st.OrderDict, a[1]);
        if (order == nullptr) Py_RETURN_NONE;
        Py_INCREF(order);
        return order;
    });
}

PyObject* get_trade_of_order(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"order_id"};
    static const Parameters params{"get_trade_of_order", names, 1, 1, false};
    return bound_method<1>(self, params, args, nargsf, kwnames,
                           [](BacktestSession& st, PyObject** a) { return trades_of_order(st, a[0]).release().ptr(); });
}

PyObject* get_order_of_trade(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"trade_id"};
    static const Parameters params{"get_order_of_trade", names, 1, 1, false};
    return bound_method<1>(self, params, args, nargsf, kwnames, [](BacktestSession& st, PyObject** a) {
        return orders::order_of_trade(books_of(st), a[0]).release().ptr();
    });
}

PyMethodDef kMethods[] = {
    {"get_symbol_trade", fast(get_symbol_trade), kFastFlags,
     "TraderBackTestApi.get_symbol_trade(self, InstrumentID: str = '') -> list\n\n获取合约成交单"},
    {"get_symbol_order", fast(get_symbol_order), kFastFlags,
     "TraderBackTestApi.get_symbol_order(self, InstrumentID: str = '', OrderStatus: str = '', "
     "CombOffsetFlag: str = '', OrderMemo: str = '') -> list\n\n获取合约委托单"},
    {"get_id_order", fast(get_id_order), kFastFlags,
     "TraderBackTestApi.get_id_order(self, InstrumentID: str, order_id: str, OrderMemo: str = '')"},
    {"get_trade_of_order", fast(get_trade_of_order), kFastFlags,
     "TraderBackTestApi.get_trade_of_order(self, order_id: str)"},
    {"get_order_of_trade", fast(get_order_of_trade), kFastFlags,
     "TraderBackTestApi.get_order_of_trade(self, trade_id: str) -> dict\n\n获取合约成交单对应的委托单"},
};

}  // namespace

py::object trades_of_order(BacktestSession& st, PyObject* order_id) {
    return item(item(st.OrderDict, order_id), keys::trades_list);
}

void install_book_lookups(py::handle cls) {
    for (PyMethodDef& def : kMethods) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::backtest
