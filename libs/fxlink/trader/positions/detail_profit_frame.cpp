/*
 * Revalues one instrument's rows of a polars frame at a given price and refreshes two account
 * totals from the whole frame. The method-table entry unpacks six positional arguments into a
 * DetailMarking and passes it on with the session's lock, frame and account; mark_detail_profits
 * itself depends on no session type. The profits are written as column expressions, which polars
 * evaluates only when they are applied to the filtered rows. The data lock covers everything from
 * building the expressions to the account writes.
 */
#include "trader/positions/detail_profit_frame.h"

#include "foundation/error_boundary.h"
#include "foundation/frame_terms.h"
#include "foundation/held_lock.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/market_data.h"
#include "records/keys/positions.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace {

// (a - b) * V * M, the difference first.
py::object product(const py::object& a, const py::object& b, const py::object& multiple) {
    // Works row by row, since Volume is a column. With a = 3510, b = 3500, Volume 2 and a multiple
    // of 10, the row gets 200.
    return (a - b) * frames::col(keys::Volume) * multiple;
}

void set_item(py::handle mapping, PyObject* key, const py::object& value) {
    if (PyObject_SetItem(mapping.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

PyObject* calculate_positiondetail(TraderSession& st, methods::Args a) {
    // The argument array holds borrowed references, so each object takes a reference of its own.
    auto arg = [&](int i) { return py::reinterpret_borrow<py::object>(a[i]); };
    mark_detail_profits(st.data_lock, st.PositionDetailData, st.AccountDict,
                        DetailMarking{arg(0), arg(1), arg(2), arg(3), arg(4), arg(5)});
    Py_RETURN_NONE;
}

using methods::arg;

constexpr methods::Row kDetailProfitFrameRows[] = {
    {"_calculate_positiondetail",
     methods::method<calculate_positiondetail>,
     {arg("quote"), arg("VolumeMultiple"), arg("LastPrice"), arg("vol_gt0_expr"), arg("is_today_expr"),
      arg("buy_long")},
     "_calculate_positiondetail(quote, VolumeMultiple, LastPrice, vol_gt0_expr, is_today_expr, buy_long): marks the "
     "instrument's rows of _PositionDetailData and sets the account's PositionProfit and float_profit."},
};

}  // namespace

void mark_detail_profits(py::handle data_lock, py::object& frame, py::handle account, const DetailMarking& m) {
    // The clock starts before the lock is taken, so the printed time includes any wait for it.
    const double started = stamps::epoch_seconds();
    py::object pl = host().polars;
    py::object instrument_id, position_profit, float_profit;
    {
        locks::HeldLock lock(data_lock);
        py::object multiple = pl.attr("lit")(m.volume_multiple);
        PyObject* id = PyObject_GetItem(m.quote.ptr(), keys::InstrumentID);
        if (id == nullptr) throw py::error_already_set();
        // PyObject_GetItem returned a new reference, which is handed over here without another
        // increment.
        instrument_id = pl.attr("lit")(py::reinterpret_steal<py::object>(id));
        py::object last = pl.attr("lit")(m.last_price);
        const py::object &volume_left = m.vol_gt0_expr, &today = m.is_today_expr, &buy = m.buy_long;
        py::object open = frames::col(keys::OpenPrice), settled = frames::col(keys::LastSettlementPrice);
        py::object zero = py::float_(0.0);

        // The four conditions exclude each other, and short rows reverse the difference. A long
        // row of 2 from an earlier day, opened at 3500 and settled at 3490, marked at 3510 with a
        // multiple of 10, gets 400 here and 200 in by_trade.
        py::object by_date = pl.attr("when")(volume_left & today & buy)
                                 .attr("then")(product(last, open, multiple))
                                 .attr("when")(volume_left & today & ~buy)
                                 .attr("then")(product(open, last, multiple))
                                 .attr("when")(volume_left & ~today & buy)
                                 .attr("then")(product(last, settled, multiple))
                                 .attr("when")(volume_left & ~today & ~buy)
                                 .attr("then")(product(settled, last, multiple))
                                 .attr("otherwise")(zero)
                                 .attr("alias")(py::handle(keys::PositionProfitByDate));
        py::object by_trade = pl.attr("when")(volume_left & buy)
                                  .attr("then")(product(last, open, multiple))
                                  .attr("when")(volume_left & ~buy)
                                  .attr("then")(product(open, last, multiple))
                                  .attr("otherwise")(zero)
                                  .attr("alias")(py::handle(keys::PositionProfitByTrade));

        // The comparison gives a row mask, not a truth value, so it can be negated below to select
        // the other rows.
        py::object con = frames::col(keys::InstrumentID).attr("__eq__")(instrument_id);
        py::object marked = frame.attr("filter")(con).attr("with_columns")(by_date, by_trade);
        // vstack needs the same columns and types on both sides, so the frame must already hold
        // both profit columns; with_columns then replaces them in position.
        py::object rebuilt = frame.attr("filter")(~con).attr("vstack")(marked);
        // The sums run over every instrument; rows not marked now count with the profits they
        // already had.
        position_profit = rebuilt.attr("get_column")(py::handle(keys::PositionProfitByDate)).attr("sum")();
        float_profit = rebuilt.attr("get_column")(py::handle(keys::PositionProfitByTrade)).attr("sum")();
        // Polars built a new frame, so a reader still holding the old one sees its values
        // unchanged.
        frame = rebuilt;
        set_item(account, keys::PositionProfit, position_profit);
        set_item(account, keys::float_profit, float_profit);
    }
    host().print(py::str("_calculate_positiondetail耗时2:"), py::float_(stamps::epoch_seconds() - started),
                 instrument_id, position_profit, float_profit);
}

extern const methods::Table detail_profit_frame_methods{kDetailProfitFrameRows};

}  // namespace fxlink::trader::positions
