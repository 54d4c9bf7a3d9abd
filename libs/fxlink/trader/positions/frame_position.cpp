/*
 * Summarises one instrument's position from the detail frame into a plain dict. frame_position
 * first obtains the instrument's setup and margin rates, then filters the frame under the data
 * lock and fills a PositionValues through side_of_frame, once for the long rows and once for the
 * short ones. With that lock released it chooses a mark price, lets mark_profits value the sides
 * and copies the results into the dict, onto which frozen volumes and commission rates are merged.
 * A field that no step fills keeps the value PositionValues starts with.
 */
#include "trader/positions/frame_position.h"

#include "foundation/error_boundary.h"
#include "foundation/frame_terms.h"
#include "foundation/host.h"
#include "foundation/values.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/position_record.h"
#include "records/python_numbers.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/frame_filter.h"
#include "trader/positions/position_builder.h"
#include "trader/positions/position_parts.h"
#include "trader/positions/unbuildable_instrument.h"
#include "trader/rates/frozen_positions.h"
#include "trader/responses/book_frames.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace num = records::numbers;

namespace {

using values::borrowed;

// The expression column == value (pybind11's == would ask the expression for
// a truth value).
py::object equal_to(PyObject* name, const py::handle& value) { return frames::col(name).attr("__eq__")(value); }

py::object column_sum(const py::object& frame, PyObject* name) {
    return frame.attr("get_column")(py::handle(name)).attr("sum")();
}

// By money and by volume unless LongMarginRatioByMoney is NaN, then the plain
// ratios with 0.0 by volume.
records::MarginRateChoice frame_margin_rates(const py::object& margin_rates) {
    records::MarginRateChoice c;
    py::object by_money = required(margin_rates.ptr(), keys::LongMarginRatioByMoney);
    // NaN is not equal to itself, so this fails just for NaN. LongMarginRatioByMoney alone decides
    // for all four rates; the other three are not tested.
    if (num::equal(by_money.ptr(), by_money.ptr())) {
        c.rate_long = by_money;
        c.rate_short = required(margin_rates.ptr(), keys::ShortMarginRatioByMoney);
        c.volume_long = required(margin_rates.ptr(), keys::LongMarginRatioByVolume);
        c.volume_short = required(margin_rates.ptr(), keys::ShortMarginRatioByVolume);
    } else {
        c.rate_long = required(margin_rates.ptr(), keys::LongMarginRatio);
        c.rate_short = required(margin_rates.ptr(), keys::ShortMarginRatio);
        c.volume_long = c.volume_short = borrowed(num::zero_float());
    }
    return c;
}

// One side's rows: margin, volumes and the two volume-weighted prices, when
// the side has rows and its volume sum is not 0.
void side_of_frame(const py::object& rows, const py::object& today, py::object& margin, py::object& volume,
                   py::object& volume_today, py::object& volume_his, py::object& open_price,
                   py::object& position_price) {
    // Both early returns leave the output arguments untouched, so a side without volume keeps its
    // initial values.
    if (frames::height(rows) == 0) return;
    py::object total = column_sum(rows, keys::Volume);
    py::int_ zero(0);
    // A zero sum would make both weighted prices below a division by zero.
    if (!num::not_equal(total.ptr(), zero.ptr())) return;
    py::object pl = host().polars;
    margin = column_sum(rows, keys::Margin);
    volume = total;
    volume_today = column_sum(rows.attr("filter")(today), keys::Volume);
    // Taken by subtraction, so the today and earlier parts add up to the side's volume.
    volume_his = num::sub(volume, volume_today);
    py::object v = frames::col(keys::Volume);
    // Two lots at 3500 and three at 3510 give (7000 + 10530) / 5 = 3506.
    open_price = rows.attr("select")((v * frames::col(keys::OpenPrice)).attr("sum")() / v.attr("sum")()).attr("item")();
    // Rows opened today weigh in at their open price, older ones at the last settlement price. If
    // the two lots at 3500 are older and settled at 3490, the result is (6980 + 10530) / 5 = 3502.
    py::object priced = pl.attr("when")(today)
                            .attr("then")(v * frames::col(keys::OpenPrice))
                            .attr("otherwise")(v * frames::col(keys::LastSettlementPrice));
    // The dict keys become keyword arguments of select and so name the result columns. The second
    // select divides those two columns, and item() takes the single value out of the one-cell
    // frame.
    py::dict sums;
    sums["sum_product"] = priced.attr("sum")();
    sums["sum_volume"] = v.attr("sum")();
    py::dict mean;
    mean["mean_value"] = pl.attr("col")("sum_product") / pl.attr("col")("sum_volume");
    py::object aggregated = rows.attr("select")(**sums);
    position_price = aggregated.attr("select")(**mean).attr("item")();
}

py::dict frame_position(PyObject* self, TraderSession& st, PyObject* instrument_id, bool block) {
    PositionValues v;
    // Setup and margin rates are obtained before any of the locks in this function is taken, so a
    // failure here ends the call before the frame is read.
    InstrumentSetup setup = plain_setup(self, st, instrument_id, block);
    records::MarginRateChoice rates = frame_margin_rates(setup.margin_rates);

    bool empty;
    {
        // This lock is released before the next block takes it again, so the frame may be replaced
        // in between. The next block therefore fetches the frame anew and checks for matching rows
        // itself.
        DataLock lock(st);
        empty = frames::height(position_detail_data(st)) == 0;
    }
    // Stays NaN when the frame has rows but none for this instrument; without a quote, that NaN is
    // then the mark.
    py::object last_settlement = borrowed(num::nan());
    if (!empty) {
        DataLock lock(st);
        py::object frame = position_detail_data(st);
        py::object is_long = equal_to(keys::Direction, py::str("0"));
        py::object is_short = equal_to(keys::Direction, py::str("1"));
        // Needs the frame for the type of OpenDate, but the result is only an expression over that
        // column, so it can be applied to the filtered subsets below.
        py::object today = auto_cast_filter(frame, borrowed(keys::OpenDate), st.TradingDay, py::str("=="));
        py::object rows = frame.attr("filter")(equal_to(keys::InstrumentID, py::handle(instrument_id)));
        if (frames::height(rows) > 0) {
            // The two totals cover all of the instrument's rows, whatever their direction; they
            // are not added up from the two sides, which side_of_frame may skip.
            v.margin = column_sum(rows, keys::Margin);
            v.exch_margin = column_sum(rows, keys::ExchMargin);
            // The first matching row supplies the settlement price for the whole instrument, used
            // as the mark if there is no quote.
            last_settlement = rows.attr("get_column")(py::handle(keys::LastSettlementPrice))[py::int_(0)];
            side_of_frame(rows.attr("filter")(is_long), today, v.margin_long, v.pos_long, v.pos_long_today,
                          v.pos_long_his, v.open_price_long, v.position_price_long);
            side_of_frame(rows.attr("filter")(is_short), today, v.margin_short, v.pos_short, v.pos_short_today,
                          v.pos_short_his, v.open_price_short, v.position_price_short);
        }
    }
    if (!empty) {
        // The quote is looked up after the frame's lock scope has ended, so frame and quote are
        // not one common snapshot.
        py::object quote = locked_entry(st, st.Quote, instrument_id);
        py::object mark = quote ? required(quote.ptr(), keys::LastPrice) : last_settlement;
        // Both price arguments get the same mark. With an empty frame this step is skipped, and
        // the profit fields keep their initial values.
        mark_profits(v, mark, mark, setup.volume_multiple);
    }

    py::dict record;
    // A dict keeps insertion order, so the order of this array is the key order a Python caller
    // sees; moving an entry changes the result's layout.
    const std::pair<PyObject*, py::object> entries[] = {
        {keys::pos_long, v.pos_long},
        {keys::pos_long_today, v.pos_long_today},
        {keys::pos_long_his, v.pos_long_his},
        {keys::open_price_long, v.open_price_long},
        {keys::position_price_long, v.position_price_long},
        {keys::pos_short, v.pos_short},
        {keys::pos_short_today, v.pos_short_today},
        {keys::pos_short_his, v.pos_short_his},
        {keys::open_price_short, v.open_price_short},
        {keys::position_price_short, v.position_price_short},
        {keys::position_profit_long, v.position_profit_long},
        {keys::float_profit_long, v.float_profit_long},
        {keys::position_profit_short, v.position_profit_short},
        {keys::float_profit_short, v.float_profit_short},
        {keys::margin, v.margin},
        {keys::exch_margin, v.exch_margin},
        {keys::margin_long, v.margin_long},
        {keys::margin_short, v.margin_short},
        {keys::margin_rate_long, rates.rate_long},
        {keys::margin_rate_short, rates.rate_short},
        {keys::margin_volume_long, rates.volume_long},
        {keys::margin_volume_short, rates.volume_short},
        {keys::instrument_id, borrowed(instrument_id)},
        {keys::exchange_id, setup.exchange_id},
        {keys::ins_class, setup.ins_class},
        {keys::strike_price, setup.strike_price},
    };
    // PyDict_SetItem takes its own references to key and value, so the entries may be destroyed
    // afterwards.
    for (const auto& [key, value] : entries)
        if (PyDict_SetItem(record.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
    records::merge_rates(record, rates::frozen_position(st, instrument_id));
    records::merge_rates(record, setup.commission);
    return record;
}

PyObject* get_position2(PyObject* self, TraderSession& st, methods::Args a) {
    return position_method(frame_position, self, st, a);
}

constexpr methods::Row kFramePositionRows[] = {
    {"_get_position2",
     methods::method<get_position2>,
     {methods::arg("InstrumentID"), methods::opt("block", true)},
     "_get_position2(InstrumentID, block=True): the instrument's position summary over _PositionDetailData."},
};

}  // namespace

extern const methods::Table frame_position_methods{kFramePositionRows};

}  // namespace fxlink::trader::positions
