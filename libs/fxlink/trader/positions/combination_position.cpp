// The combination path of the position builder: a two-leg combination's
// properties and rates from its first leg, and its volume, prices, margins
// and profits from its leg details (or, without any, from CTP's position
// summaries of the id).
//
// A combination trade whose second-leg detail has no first-leg detail beside
// it (its twin gone, as between a fill and its re-query) cannot be given a
// side: such a detail counts in margin and exch_margin only. The sign of the
// second-leg costs comes from the last selected trade that has both legs;
// without one the prices and profits stay NaN. Either case is logged once
// per build.
#include <optional>
#include <vector>

#include "foundation/held_walk.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys/account.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"
#include "records/position_detail_record.h"
#include "records/python_numbers.h"
#include "records/spread_quote.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/buildable_legs.h"
#include "trader/positions/position_parts.h"
#include "trader/positions/unbuildable_instrument.h"
#include "trader/rates/rate_queries.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace num = records::numbers;

namespace {

using values::borrowed;

// The legs' records under data_lock; UnbuildableInstrument when one is missing.
std::pair<py::object, py::object> leg_records(TraderSession& st, PyObject* combination_id, const Legs& legs) {
    // Both lookups share one lock, so the legs come from the same state of the table. The
    // references outlast the lock, but the records are still the shared ones, so callers lock
    // again to read their fields.
    DataLock lock(st);
    py::object first = entry_of(st.ProductPropertyDict.ptr(), legs.first.ptr());
    py::object second = entry_of(st.ProductPropertyDict.ptr(), legs.second.ptr());
    if (!first || !second)
        throw UnbuildableInstrument(borrowed(combination_id), "组合合约的腿不在合约表中,持仓记录未生成:");
    return {first, second};
}

// The first leg's VolumeMultiple when it is not 0, else the second leg's.
py::object combination_multiple(TraderSession& st, const py::object& first, const py::object& second) {
    DataLock lock(st);
    py::object multiple = required(first.ptr(), keys::VolumeMultiple);
    py::int_ zero(0);
    // Multiples of 10 and 5 give 10, 0 and 5 give 5, and 0 and 0 give 0: this path has no NaN
    // fallback, unlike the copied one.
    if (num::not_equal(multiple.ptr(), zero.ptr())) return multiple;
    return required(second.ptr(), keys::VolumeMultiple);
}

// The directions of one combination trade's two legs, as its first detail
// of each leg gives them.
struct TradeLegs {
    // A null object means that no matching detail of that leg has been seen yet.
    py::object first, second;
    bool complete() const { return first && second; }
};

// Without leg details: the summaries of the id when the table lacks it.
void add_summaries(TraderSession& st, PyObject* combination_id, PositionValues& v) {
    const int listed = PyDict_Contains(st.ProductPropertyDict.ptr(), combination_id);
    if (listed < 0) throw py::error_already_set();
    // An id that the table lists gets nothing from the summaries.
    if (listed == 0) {
        for (py::handle held : walks::dict_values(st.PositionDict)) {
            PyObject* summary = held.ptr();
            if (!values::equals(required(summary, keys::InstrumentID), py::handle(combination_id))) continue;
            // The exchange margin is added before the direction is looked at, so a summary that is
            // neither long nor short still counts here and in no side.
            v.exch_margin = num::add(v.exch_margin, required(summary, keys::ExchangeMargin));
            py::object direction = required(summary, keys::PosiDirection);
            if (values::equals(direction.ptr(), keys::long_code)) {
                v.margin_long = num::add(v.margin_long, required(summary, keys::UseMargin));
                v.pos_long = num::add(v.pos_long, required(summary, keys::Position));
            } else if (values::equals(direction.ptr(), keys::short_code)) {
                v.margin_short = num::add(v.margin_short, required(summary, keys::UseMargin));
                v.pos_short = num::add(v.pos_short, required(summary, keys::Position));
            }
        }
    }
    // Runs for a listed id too, where it adds up the side margins that v came in with.
    v.margin = num::add(v.margin_long, v.margin_short);
}

}  // namespace

// The four ByMoney and ByVolume ratios become the integer 0 and the two plain ratios are passed on
// as given, so an option leg's margin rates need no rate query. The copied path builds its rates
// with this as well.
py::dict option_leg_margin_rates(const py::object& long_ratio, const py::object& short_ratio) {
    py::int_ zero(0);
    py::dict rates;
    for (PyObject* key : {keys::LongMarginRatioByMoney, keys::ShortMarginRatioByMoney, keys::LongMarginRatioByVolume,
                          keys::ShortMarginRatioByVolume})
        rates[py::handle(key)] = zero;
    rates[py::handle(keys::LongMarginRatio)] = long_ratio;
    rates[py::handle(keys::ShortMarginRatio)] = short_ratio;
    return rates;
}

// Table fields are read inside short data_lock blocks and the rate calls follow after them, so
// this function does not hold the lock while a rate call runs. An id that does not split, or a leg
// missing from the table, raises before any rate is asked for.
InstrumentSetup combination_setup(PyObject* self, TraderSession& st, PyObject* combination_id, bool block) {
    const Legs legs = split_legs(combination_id);
    auto [first, second] = leg_records(st, combination_id, legs);
    InstrumentSetup setup;
    setup.volume_multiple = combination_multiple(st, first, second);
    setup.volume_field = borrowed(keys::Volume);
    setup.ins_class = borrowed(keys::COMB);
    // The strike stays NaN even when a leg is an option; copied_combination_setup keeps the first
    // leg's strike in that case.
    setup.strike_price = borrowed(num::nan());
    bool first_option, second_option;
    py::object long_ratio, short_ratio;
    {
        DataLock lock(st);
        setup.exchange_id = required(first.ptr(), keys::ExchangeID);
        first_option = records::is_option(first.ptr());
        second_option = records::is_option(second.ptr());
        // One option leg on either side is enough to leave the queried margin rates, yet the
        // ratios are read from the first leg alone.
        if (first_option || second_option) {
            long_ratio = required(first.ptr(), keys::LongMarginRatio);
            short_ratio = required(first.ptr(), keys::ShortMarginRatio);
        }
    }
    if (first_option || second_option) {
        setup.margin_rates = option_leg_margin_rates(long_ratio, short_ratio);
        // With a future first and an option second, the margin rates are the option kind while the
        // commission is still the first leg's ordinary symbol commission.
        setup.commission = first_option ? rates::option_commission_rates(self, legs.first.ptr(), block)
                                        : rates::symbol_commission_rates(self, legs.first.ptr(), block);
        return setup;
    }
    setup.margin_rates = rates::symbol_margin_rates(self, legs.first.ptr(), block);
    setup.commission = rates::symbol_commission_rates(self, legs.first.ptr(), block);
    // The second leg's rates only fill its rate cache.
    rates::symbol_margin_rates(self, legs.second.ptr(), block);
    rates::symbol_commission_rates(self, legs.second.ptr(), block);
    return setup;
}

// Works in passes under one data_lock: select the details, learn each trade's leg directions,
// settle the sign of the second-leg costs, sum, then mark the profits. Directions need a pass of
// their own because a trade's second leg may stand before its first in the book. The sums are
// added to what v already holds, so v must arrive with its starting values.
void scan_combination_details(TraderSession& st, PyObject* combination_id, PositionValues& v) {
    const Legs legs = split_legs(combination_id);
    auto [first, second] = leg_records(st, combination_id, legs);
    py::object multiple = combination_multiple(st, first, second);
    py::int_ zero(0), one(1);
    bool incomplete = false;
    {
        DataLock lock(st);
        PyObject* details_book = st.PositionDetailDict.ptr();

        // The book's own records are enough here, since data_lock is held until the last field has
        // been read.
        const std::vector<py::object> selected = twinned_leg_details(st, combination_id, false);
        if (selected.empty()) {
            add_summaries(st, combination_id, v);
            return;
        }

        // Leg directions of each combination trade; the first detail of a leg decides.
        py::dict trade_index;
        // trades holds one entry for each ComTradeID in order of first sight, and trade_of[i] is
        // the index of the trade that selected[i] belongs to. Details with trade ids A, B, A give
        // two trades and trade_of 0, 1, 0.
        std::vector<TradeLegs> trades;
        std::vector<std::size_t> trade_of;
        for (const py::object& held : selected) {
            PyObject* d = held.ptr();
            py::object trade_id = required(d, keys::ComTradeID);
            PyObject* found = PyDict_GetItemWithError(trade_index.ptr(), trade_id.ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            std::size_t index;
            if (found == nullptr) {
                index = trades.size();
                trades.emplace_back();
                trade_index[trade_id] = py::int_(index);
            } else {
                index = py::handle(found).cast<std::size_t>();
            }
            trade_of.push_back(index);
            // Taken after the emplace_back above, because growing the vector can move its elements
            // and leave an earlier reference dangling.
            TradeLegs& t = trades[index];
            py::object leg_id = required(d, keys::LegID);
            py::object instrument = required(d, keys::InstrumentID);
            // LegID and instrument must both fit: 0 with the first leg or 1 with the second. A
            // detail where they disagree sets neither direction, and the summing pass below gives
            // it no side.
            if (values::equals(leg_id, zero) && values::equals(instrument, legs.first) && !t.first)
                t.first = required(d, keys::Direction);
            if (values::equals(leg_id, one) && values::equals(instrument, legs.second) && !t.second)
                t.second = required(d, keys::Direction);
        }

        // -1 when the legs of the last complete trade go opposite ways, +1 when alike.
        std::optional<int> cost_spread;
        // Walks backwards so that the latest complete trade in book order is met first. The test
        // comes before the decrement, so index 0 is visited and the unsigned counter does not wrap
        // inside the body.
        for (std::size_t i = selected.size(); i-- > 0;) {
            const TradeLegs& t = trades[trade_of[i]];
            if (!t.complete()) continue;
            // This one sign is applied to the second-leg costs of all trades, also to those whose
            // own legs relate differently.
            cost_spread = values::equals(t.first, t.second) ? 1 : -1;
            break;
        }
        for (const TradeLegs& t : trades) incomplete = incomplete || !t.complete();
        // The +1 only lets the sums run when no trade is complete; the prices are then not
        // averaged, because cost_spread is still empty.
        py::int_ sign(cost_spread.value_or(1));

        SideSums long_side{v.pos_long, v.pos_long_today, v.margin_long};
        SideSums short_side{v.pos_short, v.pos_short_today, v.margin_short};
        for (std::size_t i = 0; i < selected.size(); ++i) {
            PyObject* d = selected[i].ptr();
            // These two totals come before the skips below, so they take in every selected detail,
            // with or without a side.
            v.margin = num::add(v.margin, required(d, keys::Margin));
            v.exch_margin = num::add(v.exch_margin, required(d, keys::ExchMargin));
            const TradeLegs& t = trades[trade_of[i]];
            py::object leg_id = required(d, keys::LegID);
            py::object instrument = required(d, keys::InstrumentID);
            const bool first_leg = values::equals(leg_id, zero) && values::equals(instrument, legs.first);
            const bool second_leg =
                !first_leg && values::equals(leg_id, one) && values::equals(instrument, legs.second);
            if (!first_leg && !second_leg) continue;
            if (!t.first) continue;  // a second leg without its first: no side
            // Both legs go to the side of the trade's first leg. With leg 1 bought and leg 2 sold,
            // the sold leg's margin belongs to the long side too. A first-leg direction other than
            // "0" counts as short.
            SideSums& side = values::equals(t.first.ptr(), keys::zero_code) ? long_side : short_side;
            py::object amount = required(d, keys::TotalAmt);
            side.margin = num::add(side.margin, required(d, keys::Margin));
            // The combination detail's own OpenDate decides, not that of its twin.
            const bool today = values::equals(required(d, keys::OpenDate), st.TradingDay);
            if (first_leg) {
                // A combination is counted once, by its first leg: 2 lots in each leg make a
                // volume of 2, while the side margin above adds both legs.
                side.volume = num::add(side.volume, amount);
                if (today) side.today = num::add(side.today, amount);
            }
            // Quantities come from the leg detail, prices from the position detail it is twinned
            // with.
            py::object twin = entry_of(details_book, records::leg_detail_key(d, "4").ptr());
            if (!twin) continue;
            py::object open_price = required(twin.ptr(), keys::OpenPrice);
            // What was opened today is carried at its open price, older holdings at the last
            // settlement price.
            py::object position_price = today ? open_price : required(twin.ptr(), keys::LastSettlementPrice);
            // Leg 1 bought 2 at 3000 and leg 2 sold 2 at 2950 give a sign of -1 and a cost of 6000
            // - 5900 = 100, which over the volume of 2 is a spread price of 50.
            py::object scaled = first_leg ? amount : num::mul(sign, amount);
            side.cost = num::add(side.cost, num::mul(scaled, open_price));
            side.position_cost = num::add(side.position_cost, num::mul(scaled, position_price));
        }

        // Must follow the loop, as the earlier-day volume is what remains of the finished total
        // after today's part.
        v.pos_long_his = num::sub(v.pos_long, v.pos_long_today);
        v.pos_short_his = num::sub(v.pos_short, v.pos_short_today);
        const int listed = PyDict_Contains(st.ProductPropertyDict.ptr(), combination_id);
        if (listed < 0) throw py::error_already_set();
        // An id missing from the table keeps its volumes and margins but gets no prices and no
        // profits from this scan.
        if (listed == 1 && cost_spread) {
            long_side.average(v.open_price_long, v.position_price_long);
            short_side.average(v.open_price_short, v.position_price_short);
            py::object quote1 = entry_of(st.Quote.ptr(), legs.first.ptr());
            py::object quote2 = entry_of(st.Quote.ptr(), legs.second.ptr());
            // A spread needs both legs quoted; with one quote missing the averaged prices stand
            // and the profits are left as they were.
            if (quote1 && quote2) {
                py::dict spread = records::spread_quote(quote1.ptr(), quote2.ptr(), records::kLiveSpread);
                // The spread's bid and ask are passed separately, where a plain instrument passes
                // one mark price for both.
                mark_profits(v, required(spread.ptr(), keys::BidPrice1), required(spread.ptr(), keys::AskPrice1),
                             multiple);
            }
        }
    }
    // The flag is carried out of the locked block so that the log is written after this function
    // has released data_lock. The return for an empty selection skips it.
    if (incomplete)
        session_log(st, stamps::long_form() +
                            " -组合持仓明细缺少一条腿,该组合成交只计保证金,成本按完整的组合成交计算:" +
                            values::text_of(combination_id) + "\n");
}

}  // namespace fxlink::trader::positions
