/*
 * Builds a new position record from deep copies of the booked details, so that the sums run over
 * records other threads do not change. The setup comes first: a combination id takes its fields
 * and rates from its legs, any other id from plain_setup. Details booked under the id itself are
 * then totalled by side and marked at one price; a combination without them is summed from its leg
 * details. Everything meets in assemble_position, which is also reached when no details exist.
 * data_lock is taken in short stretches, so the stages may see different states of the books.
 */
#include "trader/positions/copied_position.h"

#include "foundation/error_boundary.h"
#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/deep_copy.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/position_record.h"
#include "records/python_numbers.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/mark_price.h"
#include "trader/positions/position_builder.h"
#include "trader/positions/unbuildable_instrument.h"
#include "trader/rates/rate_queries.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace num = records::numbers;

namespace {

using values::borrowed;

// The table's VolumeMultiple, NaN when it is 0.
py::object multiple_or_nan(const py::object& multiple) {
    // NaN carries through later arithmetic, so a multiple of 0 shows up as an unknown result
    // instead of a plausible 0.
    py::int_ zero(0);
    return num::not_equal(multiple.ptr(), zero.ptr()) ? multiple : borrowed(num::nan());
}

// A combination id: everything from its first leg, the volume field always
// Volume; a first leg that is a future fetches both legs' rates (the second
// leg's only fill its cache), an option first leg takes the zero margin
// ratios with its plain ratios and its option commission, as _get_position.
InstrumentSetup copied_combination_setup(PyObject* self, TraderSession& st, PyObject* combination_id, const Legs& legs,
                                         bool block) {
    InstrumentSetup setup;
    py::object options_type;
    {
        DataLock lock(st);
        // Only the first leg has to be in the table here; the second leg's record is looked up
        // later, when the leg details are summed.
        py::object record = entry_of(st.ProductPropertyDict.ptr(), legs.first.ptr());
        if (!record) throw UnbuildableInstrument(borrowed(combination_id), "组合合约的腿不在合约表中,持仓记录未生成:");
        setup.volume_multiple = multiple_or_nan(required(record.ptr(), keys::VolumeMultiple));
        setup.exchange_id = required(record.ptr(), keys::ExchangeID);
        options_type = required(record.ptr(), keys::OptionsType);
        setup.strike_price = required(record.ptr(), keys::StrikePrice);
        setup.ins_class = borrowed(records::option_class(options_type.ptr()));
        // This compares object identity, not text, so it relies on option_class handing back the
        // very keys::FUTURE object for a future.
        if (setup.ins_class.ptr() != keys::FUTURE) {
            setup.margin_rates = option_leg_margin_rates(required(record.ptr(), keys::LongMarginRatio),
                                                         required(record.ptr(), keys::ShortMarginRatio));
        }
    }
    setup.volume_field = borrowed(keys::Volume);
    // An option first leg stops here, with the strike price read above kept and no rates fetched
    // for the second leg.
    if (setup.ins_class.ptr() != keys::FUTURE) {
        setup.commission = rates::option_commission_rates(self, legs.first.ptr(), block);
        return setup;
    }
    // A future has no strike, so the value taken from the table is replaced before the record is
    // assembled.
    setup.strike_price = borrowed(num::nan());
    setup.margin_rates = rates::symbol_margin_rates(self, legs.first.ptr(), block);
    setup.commission = rates::symbol_commission_rates(self, legs.first.ptr(), block);
    rates::symbol_margin_rates(self, legs.second.ptr(), block);
    rates::symbol_commission_rates(self, legs.second.ptr(), block);
    return setup;
}

// Deep copies of the details booked under the id, in the book's order.
std::vector<py::object> copied_details(TraderSession& st, PyObject* instrument_id) {
    std::vector<py::object> copies;
    // Matching and copying happen under one lock, so the copies show the book at a single moment.
    DataLock lock(st);
    for (py::handle held : walks::dict_values(st.PositionDetailDict)) {
        PyObject* detail = held.ptr();
        if (!values::equals(required(detail, keys::InstrumentID), py::handle(instrument_id))) continue;
        copies.push_back(records::deep_copied(detail));
    }
    return copies;
}

// One side of the plain sums; each total is its own pass over the copies,
// started from the integer 0 as Python's sum.
void sum_side(TraderSession& st, const std::vector<py::object>& details, PyObject* direction, PyObject* volume_key,
              py::object& volume, py::object& today, py::object& his, py::object& margin, py::object& open_price,
              py::object& position_price) {
    auto on_side = [&](const py::object& d) {
        return values::equals(required(d.ptr(), keys::Direction), py::handle(direction));
    };
    auto opened_today = [&](const py::object& d) {
        return values::equals(required(d.ptr(), keys::OpenDate), st.TradingDay);
    };
    py::object total = py::int_(0), total_today = py::int_(0);
    for (const py::object& d : details)
        if (on_side(d)) total = num::add(total, required(d.ptr(), volume_key));
    for (const py::object& d : details)
        if (on_side(d) && opened_today(d)) total_today = num::add(total_today, required(d.ptr(), volume_key));
    // The volumes are written before the zero test, so a side without holdings still gets its 0
    // totals.
    volume = total;
    today = total_today;
    his = num::sub(volume, today);
    py::int_ zero(0);
    // Leaves margin and both prices as the caller set them, and keeps the divisions at the end
    // from dividing by zero.
    if (!num::not_equal(volume.ptr(), zero.ptr())) return;
    py::object margins = py::int_(0), cost = py::int_(0), position_cost = py::int_(0);
    for (const py::object& d : details)
        if (on_side(d)) margins = num::add(margins, required(d.ptr(), keys::Margin));
    for (const py::object& d : details)
        if (on_side(d))
            cost = num::add(cost, num::mul(required(d.ptr(), volume_key), required(d.ptr(), keys::OpenPrice)));
    for (const py::object& d : details) {
        if (!on_side(d)) continue;
        py::object v = required(d.ptr(), volume_key);
        // The same split as in the combination sums, except that the price is read from the copy
        // itself and not from a twin.
        py::object price =
            opened_today(d) ? required(d.ptr(), keys::OpenPrice) : required(d.ptr(), keys::LastSettlementPrice);
        position_cost = num::add(position_cost, num::mul(v, price));
    }
    margin = margins;
    // Buying 3 at 100 today on top of 1 bought earlier at 90 gives (300 + 90) / 4 = 97.5.
    open_price = num::div(cost, volume);
    // With a last settlement of 96 for the earlier lot, the same holding gives (300 + 96) / 4 =
    // 99.
    position_price = num::div(position_cost, volume);
}

py::dict copied_position(PyObject* self, TraderSession& st, PyObject* instrument_id, bool block) {
    const bool combination = records::is_combination_id(instrument_id);
    // Stays empty for a plain instrument and is read on the combination paths alone.
    Legs legs;
    InstrumentSetup setup;
    if (combination) {
        legs = split_legs(instrument_id);
        setup = copied_combination_setup(self, st, instrument_id, legs, block);
    } else {
        setup = plain_setup(self, st, instrument_id, block);
        // Applied here because plain_setup's multiple is used as it comes; the combination setup
        // has already done this for its own.
        setup.volume_multiple = multiple_or_nan(setup.volume_multiple);
    }
    records::MarginRateChoice rates = records::choose_margin_rates(setup.margin_rates);
    PositionValues v;
    // With an empty book v keeps its starting values and the record is assembled from the setup
    // alone.
    if (PyDict_GET_SIZE(st.PositionDetailDict.ptr()) != 0) {
        std::vector<py::object> details = copied_details(st, instrument_id);
        // A combination that has details under its own id is summed like a plain instrument, and
        // its leg details are then not consulted.
        if (!details.empty()) {
            PyObject* volume_key = setup.volume_field.ptr();
            // The first detail in book order supplies the settlement price that stands in for the
            // mark when there is no quote.
            py::object last_settlement = required(details.front().ptr(), keys::LastSettlementPrice);
            py::object margin = py::int_(0), exch_margin = py::int_(0);
            for (const py::object& d : details) margin = num::add(margin, required(d.ptr(), keys::Margin));
            for (const py::object& d : details)
                exch_margin = num::add(exch_margin, required(d.ptr(), keys::ExchMargin));
            v.margin = margin;
            v.exch_margin = exch_margin;
            // Buy and sell details are summed separately. A detail with any other Direction counts
            // in the two overall margins above and in neither side.
            sum_side(st, details, keys::zero_code, volume_key, v.pos_long, v.pos_long_today, v.pos_long_his,
                     v.margin_long, v.open_price_long, v.position_price_long);
            sum_side(st, details, keys::sell_code, volume_key, v.pos_short, v.pos_short_today, v.pos_short_his,
                     v.margin_short, v.open_price_short, v.position_price_short);

            py::object quote = locked_entry(st, st.Quote, instrument_id);
            py::object mark = quote ? mark_price(quote.ptr()) : last_settlement;
            // One price marks both sides, unlike the spread's separate bid and ask.
            mark_profits(v, mark, mark, setup.volume_multiple);
        } else if (combination) {
            sum_copied_combination(st, instrument_id, legs, v);
        }
    }
    return assemble_position(st, instrument_id, setup, rates, v);
}

PyObject* get_position3(PyObject* self, TraderSession& st, methods::Args a) {
    return position_method(copied_position, self, st, a);
}

constexpr methods::Row kCopiedPositionRows[] = {
    {"_get_position3",
     methods::method<get_position3>,
     {methods::arg("InstrumentID"), methods::opt("block", true)},
     "_get_position3(InstrumentID, block=True): a new position record of the instrument from copies of its details."},
};

}  // namespace

// A const object at namespace scope is local to its source file by default; extern gives this
// table a name that other sources can link to.
extern const methods::Table copied_position_methods{kCopiedPositionRows};

}  // namespace fxlink::trader::positions
