#include "trader/orders/order_risk_frame.h"

#include <initializer_list>

#include "foundation/frame_terms.h"
#include "foundation/host.h"
#include "records/exchange_rules.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/order_risk_values.h"
#include "trader/responses/book_frames.h"
#include "trader/session/session_log.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::orders {
namespace {

const char kTradeNumber[] = "TradeID_num";

py::object rows_where(const py::object& frame, const py::object& condition) { return frame.attr("filter")(condition); }

// Whether any of the rows is of an exchange of the SHFE group.
bool any_of_shfe_group(const py::object& rows) {
    return frames::height(rows_where(rows, frames::col(keys::ExchangeID).attr("is_in")(records::shfe_group_ids()))) > 0;
}

// Self-trades of the instrument's trades: outside CZCE a TradeID seen more
// than once; else, on CZCE, rows sorted by their blank-free TradeID read as a
// whole number, each one that follows its predecessor's number by one with
// the other direction (a TradeID that does not read as a number pairs with
// nothing).
long long frame_self_trades(const py::object& trades, const py::object& instrument_id) {
    if (frames::height(trades) == 0) return 0;
    py::object own = frames::col(keys::InstrumentID).attr("__eq__")(instrument_id);
    py::object elsewhere =
        rows_where(trades, frames::both(own, frames::col(keys::ExchangeID).attr("__ne__")(py::str("CZCE"))));
    if (frames::height(elsewhere) > 0) {
        py::object ids = elsewhere.attr("get_column")(py::handle(keys::TradeID));
        return frames::height(elsewhere) - ids.attr("n_unique")().cast<long long>();
    }
    py::object czce =
        rows_where(trades, frames::both(own, frames::col(keys::ExchangeID).attr("__eq__")(py::str("CZCE"))));
    if (frames::height(czce) == 0) return 0;
    py::object pl = host().polars;
    py::object number = frames::col(keys::TradeID)
                            .attr("cast")(pl.attr("String"))
                            .attr("str")
                            .attr("replace_all")(" ", "", "literal"_a = true)
                            .attr("cast")(pl.attr("Int64"), "strict"_a = false)
                            .attr("alias")(kTradeNumber);
    py::object sorted = czce.attr("with_columns")(number).attr("sort")(kTradeNumber);
    py::object consecutive =
        frames::col(kTradeNumber).attr("__eq__")(frames::col(kTradeNumber).attr("shift")(1).attr("__add__")(1));
    py::object other_side = frames::col(keys::Direction).attr("__ne__")(frames::col(keys::Direction).attr("shift")(1));
    return frames::height(rows_where(sorted, frames::both(consecutive, other_side)));
}

py::dict order_risk_frame(TraderSession& st, const py::object& instrument_id) {
    DataLock lock(st);
    py::object orders = order_data(st);
    RiskCounts n;
    if (frames::height(orders) == 0) return risk_stats(n, py::int_(0), py::int_(0), false);

    py::object rows = rows_where(orders, frames::col(keys::InstrumentID).attr("__eq__")(instrument_id));
    n.order_count = frames::height(rows);
    n.cancel_count = frames::height(
        rows_where(rows, frames::both(frames::col(keys::VolumeTotal).attr("__gt__")(0),
                                      frames::col(keys::OrderStatus).attr("is_in")(frames::texts({"0", "4", "5"})))));
    py::object opening = rows_where(rows, frames::col(keys::CombOffsetFlag).attr("__eq__")(py::str("0")));
    py::object open_volume = py::int_(0);
    if (frames::height(opening) > 0)
        open_volume = opening.attr("get_column")(py::handle(keys::VolumeTraded)).attr("sum")();
    const long long has_volume = frames::height(rows_where(rows, frames::col(keys::VolumeTraded).attr("__gt__")(0)));
    n.self_trade_count = frame_self_trades(trade_data(st), instrument_id);
    n.order_exe = n.order_count + n.cancel_count;

    py::object otr;
    if (n.order_count == 0) {
        otr = py::int_(0);
    } else if (has_volume > 0) {
        otr = py::float_(static_cast<double>(n.order_exe) / static_cast<double>(has_volume) - 1.0);
    } else if (any_of_shfe_group(rows)) {
        otr = py::int_(1);
    } else if (PyUnicode_Check(instrument_id.ptr()) &&
               PyUnicode_FindChar(instrument_id.ptr(), 'T', 0, PyUnicode_GET_LENGTH(instrument_id.ptr()), 1) >= 0) {
        otr = py::int_(1);  // "TF", "TS", "TL" or "T" in the id: each holds a capital T
    } else {
        otr = py::int_(3);  // DCE, CZCE, GFEX, CFFEX, and exchanges not listed
    }

    py::list group_keys;
    for (PyObject* k :
         {keys::InstrumentID, keys::CombOffsetFlag, keys::Direction, keys::VolumeTotalOriginal, keys::LimitPrice})
        group_keys.append(py::handle(k));
    // Each group of equal orders adds its size less one.
    n.repeat = n.order_count - rows.attr("n_unique")("subset"_a = group_keys).cast<long long>();
    return risk_stats(n, open_volume, otr, false);
}

}  // namespace

namespace {

PyObject* order_risk_frame_of(TraderSession& st, methods::Args a) {
    return order_risk_frame(st, py::reinterpret_borrow<py::object>(a[0])).release().ptr();
}

// The documentation text begins with the description itself.
constexpr methods::Row kOrderRiskFrameRows[] = {
    {"get_order_risk2",
     methods::method<order_risk_frame_of>,
     {methods::opt("InstrumentID", "")},
     "获取合约委托单风控统计: 报单次数、撤单次数、多空开仓成交总手数、自成交数、信息量、报单成交比\n"
     "(cancel_count, open_volume, order_count, self_trade_count, order_exe, otr, repeat), from the book frames."},
};

}  // namespace

extern const methods::Table order_risk_frame_methods{kOrderRiskFrameRows};

}  // namespace fxlink::trader::orders
