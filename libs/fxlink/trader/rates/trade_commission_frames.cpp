/*
 * Works out commissions as polars column expressions over the trade frame instead of walking
 * records. trade_commission2 filters the selected trades under the data lock, then for each
 * instrument prices opens and the closes of the exchanges in shfe_group_ids straight from their
 * rows. Other closes go through calculate2, once for each side, over a pool of the instrument's
 * trades. calculate2 uses running totals: it compares the volume opened so far with the volume
 * closed before each close.
 */
#include "trader/rates/trade_commission_frames.h"

#include "foundation/class_registry.h"
#include "foundation/frame_terms.h"
#include "foundation/host.h"
#include "foundation/values.h"
#include "records/exchange_rules.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "trader/rates/rate_queries.h"
#include "trader/responses/book_frames.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::rates {
namespace {

// Calls the Python method so that the result is a polars expression, evaluated row by row;
// pybind11's own == on handles would give a C++ bool.
py::object eq(const py::object& expr, const py::handle& value) { return expr.attr("__eq__")(value); }
py::object ne(const py::object& expr, const py::handle& value) { return expr.attr("__ne__")(value); }

bool names_trade(const py::handle& value) {
    return !value.is_none() && !(PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0);
}

// price × contract size × rate by money + rate by volume, as a column expression.
py::object lot(const py::handle& multiple, const py::handle& by_money, const py::handle& by_volume) {
    // At price 3500, multiple 10, a money rate of 0.0001 and a volume rate of 1, one lot costs
    // 3500 × 10 × 0.0001 + 1 = 4.5. Callers multiply this by a volume.
    return frames::col(keys::Price) * multiple * by_money + by_volume;
}

py::object rate(const py::handle& m, PyObject* key) { return required(m.ptr(), key); }

py::object calculate2(py::handle self, py::handle trade_s_e, py::handle con_open_close, py::handle con_close,
                      py::handle trade_id, py::handle multiple, py::handle m) {
    if (session_of(self.ptr()) == nullptr) throw py::error_already_set();
    const bool named = names_trade(trade_id);
    py::object side = trade_s_e.attr("filter")(con_open_close);
    // The integer 0 stands for an empty side and, below, for a named trade that is not on it,
    // which lets trade_commission2 price both sides and add them.
    if (frames::height(side) == 0) return py::int_(0);
    py::object its_row = eq(frames::col(keys::TradeID), trade_id);
    if (named && frames::height(side.attr("filter")(its_row)) == 0) return py::int_(0);

    py::object volume = frames::col(keys::Volume);
    // Ids are ordered as numbers, so 9 comes before 10, which text order would reverse. Spaces are
    // removed first, and an id that is not a whole number makes the strict cast raise.
    py::object stripped = frames::col(keys::TradeID)
                              .attr("str")
                              .attr("replace_all")(" ", "", "literal"_a = true)
                              .attr("cast")(frames::polars().attr("Int64"));
    py::list stamp_parts;
    stamp_parts.append(frames::col(keys::TradeDate));
    stamp_parts.append(frames::polars().attr("lit")(" "));
    stamp_parts.append(frames::col(keys::TradeTime));
    py::object stamp = frames::polars()
                           .attr("concat_str")(stamp_parts)
                           .attr("str")
                           .attr("strptime")(frames::polars().attr("Datetime"), "%Y%m%d %H:%M:%S");
    side = side.attr("with_columns")(stripped.attr("alias")("TradeID_num"), stamp.attr("alias")("datetime"));
    py::list by;
    by.append(py::str("datetime"));
    by.append(py::str("TradeID_num"));
    // The running sums below count from the top row down, so the rows must be in time order first;
    // the numeric id settles trades with the same stamp.
    side = side.attr("sort")(by);

    py::object close = py::reinterpret_borrow<py::object>(con_close);
    // Open and close volumes go into separate columns with 0 in the other kind's rows, so each
    // running sum covers every row yet adds only its own kind.
    side = side.attr("with_columns")(
        frames::when(close).attr("then")(volume).attr("otherwise")(0).attr("alias")("volume_non_zero"),
        frames::when(eq(frames::col(keys::OffsetFlag), keys::zero_code))
            .attr("then")(volume)
            .attr("otherwise")(0)
            .attr("alias")("volume_zero"));
    side = side.attr("with_columns")(frames::col("volume_non_zero").attr("cum_sum")().attr("alias")("cum_non_zero"),
                                     frames::col("volume_zero").attr("cum_sum")().attr("alias")("cum_zero"));
    // A close's own volume is taken out of the running sum, leaving what was closed before it. For
    // open 3, close 2, close 2, the closes get close_volume 0 and 2 and open_volume 3 and 3; open
    // rows get null.
    side = side.attr("with_columns")(
        frames::when(close)
            .attr("then")(frames::col("cum_non_zero") - frames::col("volume_non_zero"))
            .attr("alias")("close_volume"),
        frames::when(close).attr("then")(frames::col("cum_zero")).attr("alias")("open_volume"));

    py::object opened = frames::col("open_volume"), closed = frames::col("close_volume");
    py::object room = opened - closed;
    py::object today_lot = lot(multiple, rate(m, keys::CloseTodayRatioByMoney), rate(m, keys::CloseTodayRatioByVolume));
    py::object close_lot = lot(multiple, rate(m, keys::CloseRatioByMoney), rate(m, keys::CloseRatioByVolume));
    py::object covered = close & opened.attr("__ge__")(closed);
    // `room` is the opened volume that earlier closes left over. In the example of 3 opened, the
    // first close of 2 has room 3 and pays the close-today rate; the second has room 1, so 1 lot
    // pays that rate and 1 the close rate. A third close finds 4 closed against 3 opened and pays
    // the close rate throughout.
    py::object value = frames::when(covered & volume.attr("__le__")(room))
                           .attr("then")(volume * today_lot)
                           .attr("when")(covered & volume.attr("__gt__")(room))
                           .attr("then")(room * today_lot + (volume - room) * close_lot)
                           .attr("when")(close & opened.attr("__lt__")(closed))
                           .attr("then")(volume * close_lot);
    side = side.attr("with_columns")(value.attr("alias")("calculated_value"));

    if (named) {
        py::object found = side.attr("filter")(its_row).attr("select")("calculated_value").attr("item")();
        // A trade id naming an open of the side has no value: it costs nothing here.
        return found.is_none() ? py::int_(0) : found;
    }
    return side.attr("select")(frames::col("calculated_value").attr("sum")().attr("alias")("最终结果")).attr("item")();
}

double trade_commission2(py::handle self, py::handle instrument_id, py::handle trade_id, py::handle block_value) {
    TraderSession* st = session_of(self.ptr());
    if (st == nullptr) throw py::error_already_set();
    const bool block = values::truthy(block_value);
    const bool named = names_trade(trade_id);

    py::object open = eq(frames::col(keys::OffsetFlag), keys::zero_code);
    py::object close = ne(frames::col(keys::OffsetFlag), keys::zero_code);
    py::object close_today = eq(frames::col(keys::OffsetFlag), keys::close_today_code);
    py::object buy = eq(frames::col(keys::Direction), keys::zero_code);
    py::object sell = ne(frames::col(keys::Direction), keys::zero_code);
    py::object long_side = (buy & open) | (sell & close);
    py::object short_side = (sell & open) | (buy & close);
    py::object apart = frames::col(keys::ExchangeID).attr("is_in")(records::shfe_group_ids());
    // Starting from a literal true lets each given filter be added with &, and with neither given
    // the whole frame passes. A trade id alone is enough to select here.
    py::object selection = frames::polars().attr("lit")(true);
    if (names_trade(instrument_id)) selection = selection & eq(frames::col(keys::InstrumentID), instrument_id);
    if (named) selection = selection & eq(frames::col(keys::TradeID), trade_id);

    py::object work;
    {
        // The lock covers fetching and filtering; filter gives a new frame, so pricing goes on
        // with the lock free.
        DataLock lock(*st);
        py::object frame = trade_data(*st);
        if (frames::height(frame) == 0) return 0.0;
        work = frame.attr("filter")(selection);
    }
    if (frames::height(work) == 0) return 0.0;

    double total = 0.0;
    py::list instruments = work.attr("get_column")(py::handle(keys::InstrumentID)).attr("unique")().attr("to_list")();
    py::object volume = frames::col(keys::Volume);
    for (py::handle s : instruments) {
        py::object record = required(st->ProductPropertyDict.ptr(), s.ptr());
        py::object multiple = required(record.ptr(), keys::VolumeMultiple);
        py::dict m = commission_rates_for(self.ptr(), s.ptr(), record.ptr(), block);
        py::object mine = work.attr("filter")(eq(frames::col(keys::InstrumentID), s));

        py::object open_lot = lot(multiple, rate(m, keys::OpenRatioByMoney), rate(m, keys::OpenRatioByVolume));
        py::object today_lot =
            lot(multiple, rate(m, keys::CloseTodayRatioByMoney), rate(m, keys::CloseTodayRatioByVolume));
        py::object close_lot = lot(multiple, rate(m, keys::CloseRatioByMoney), rate(m, keys::CloseRatioByVolume));
        // Closes on the other exchanges get null, which the sum skips, because calculate2 prices
        // them below; a value here would count them twice.
        py::object direct =
            frames::when(open)
                .attr("then")(volume * open_lot)
                .attr("when")(apart)
                .attr("then")(volume * frames::when(close_today).attr("then")(today_lot).attr("otherwise")(close_lot))
                .attr("otherwise")(py::none());
        total += mine.attr("select")(direct.attr("sum")()).attr("item")().cast<double>();

        // A named open is fully priced by the direct part, so no pool is built for it.
        if (named && frames::height(mine.attr("filter")(close)) == 0) continue;
        py::object pool;
        {
            DataLock lock(*st);
            py::object frame = trade_data(*st);
            // The pool comes from the whole frame, not from `work`: with one trade named, `work`
            // lacks the earlier trades that decide its rate.
            pool = frame.attr("filter")(eq(frames::col(keys::InstrumentID), s) & ~apart);
        }
        if (frames::height(pool) == 0) continue;
        // A named close on an exchange kept apart is not in the pool and has been priced already.
        if (named && frames::height(pool.attr("filter")(selection)) == 0) continue;
        if (frames::height(pool.attr("filter")(close)) == 0) continue;
        total += calculate2(self, pool, long_side, close, trade_id, multiple, m).cast<double>();
        total += calculate2(self, pool, short_side, close, trade_id, multiple, m).cast<double>();
    }
    return total;
}

}  // namespace

namespace {

double trade_commission2_of(PyObject* self, methods::Args a) { return trade_commission2(self, a[0], a[1], a[2]); }

// con_open_close picks the side's rows and con_close marks the closes among them; both are column
// expressions built by the caller.
py::object side_commission2_of(PyObject* self, methods::Args a) {
    return calculate2(self, a[0], a[1], a[2], a[3], a[4], a[5]);
}

using methods::arg;
using methods::opt;

constexpr methods::Row kTradeCommissionFrameRows[] = {
    {"get_trade_commission2",
     methods::method<trade_commission2_of>,
     {opt("InstrumentID", ""), opt("TradeID", ""), opt("block", false)},
     "Commission of the selected trades over the trade frame, not rounded."},
    {"_calculate_trade_commission2",
     methods::method<side_commission2_of>,
     {arg("trade_s_e"), arg("con_open_close"), arg("con_close"), arg("TradeID"), arg("VolumeMultiple"), arg("m")},
     "Commission of one position side's closes by the close-today matching over the frame trade_s_e."},
};

}  // namespace

extern const methods::Table trade_commission_frame_methods{kTradeCommissionFrameRows};

}  // namespace fxlink::trader::rates
