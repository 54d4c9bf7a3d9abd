// The steps of the position builder (_get_position) that its plain and its
// combination paths fill in differently: the instrument properties and rates,
// and the detail scan. Both hand their results to the shared steps of
// position_builder.cpp in the two structures below; the side sums and the
// marking are the steps every builder form shares.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader::positions {

// The 18 computed values of a PositionRecord, at the builder's initial
// values until a scan replaces them: volumes the integer 0, average prices
// and profits NaN, margins 0.0.
struct PositionValues {
    PositionValues();
    pybind11::object pos_long, pos_long_today, pos_long_his, open_price_long, position_price_long;
    pybind11::object pos_short, pos_short_today, pos_short_his, open_price_short, position_price_short;
    pybind11::object position_profit_long, float_profit_long, position_profit_short, float_profit_short;
    pybind11::object margin, exch_margin, margin_long, margin_short;
};

// One side's running sums of a detail scan: the volume, today's volume and
// the margin go straight into the side's PositionValues, the two costs
// (volume times open price, and times the position price) are kept here.
struct SideSums {
    pybind11::object& volume;
    pybind11::object& today;
    pybind11::object& margin;
    pybind11::object cost;
    pybind11::object position_cost;
    SideSums(pybind11::object& volume, pybind11::object& today, pybind11::object& margin);

    // The side's average open and position prices (cost / volume), set only
    // when the volume is not 0.
    void average(pybind11::object& open_price, pybind11::object& position_price) const;
};

// The four profits of the sides with a volume other than 0: long
// (mark - price) * volume * multiple at `long_mark`, short
// (price - mark) * volume * multiple at `short_mark`, for the position price
// and the open price; a side without volume keeps its values.
void mark_profits(PositionValues& values, const pybind11::object& long_mark, const pybind11::object& short_mark,
                  const pybind11::object& multiple);

// What the instrument properties and rates step found.
struct InstrumentSetup {
    pybind11::object volume_multiple;
    pybind11::object exchange_id;
    pybind11::object volume_field;  // the detail key of a detail's volume (plain instruments)
    pybind11::object ins_class;
    pybind11::object strike_price;
    pybind11::object margin_rates;  // MarginRates
    pybind11::object commission;    // CommissionRates
};

// Plain id: the instrument's record read under data_lock (UnbuildableInstrument
// when the table lacks it, before any rate getter), then its rates by
// `block`. KeyError for a record without a field read.
InstrumentSetup plain_setup(PyObject* self, TraderSession& st, PyObject* instrument_id, bool block);

// Plain id: the detail scan under data_lock, marked at the instrument's
// latest quote (or its first detail's LastSettlementPrice without one).
void scan_plain_details(TraderSession& st, PyObject* instrument_id, const InstrumentSetup& setup,
                        PositionValues& values);

// Combination id: legs, first-leg properties and rates by `block` (the
// option form when either leg is an option). UnbuildableInstrument when the
// id does not split into two legs or the table lacks a leg.
InstrumentSetup combination_setup(PyObject* self, TraderSession& st, PyObject* combination_id, bool block);

// The MarginRates of a combination with an option leg, made without a query:
// the four ratios by money and by volume the integer 0, and the first leg's
// LongMarginRatio and ShortMarginRatio.
pybind11::dict option_leg_margin_rates(const pybind11::object& long_ratio, const pybind11::object& short_ratio);

// Combination id: the leg details of the combination, marked at the spread
// quote of the legs' latest quotes; without leg details the CTP position
// summaries of the id when the table does not list it.
void scan_combination_details(TraderSession& st, PyObject* combination_id, PositionValues& values);

}  // namespace fxlink::trader::positions
