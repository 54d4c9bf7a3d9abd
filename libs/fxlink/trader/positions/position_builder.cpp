/*
 * Builds one position record in stages that must run in order: properties and rates, the choice of
 * margin rates, the detail scan, then the assembly. Whether the id is a combination is decided
 * once and picks both the setup and the scan, which pass their results on in InstrumentSetup and
 * PositionValues. The plain scan comes back here for the shared arithmetic: it fills a SideSums
 * for each side, has it averaged, and only then marks the profits, because the marking reads the
 * average prices.
 */
#include "trader/positions/position_builder.h"

#include "foundation/error_boundary.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/keys/account.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/python_numbers.h"
#include "trader/positions/buildable_legs.h"
#include "trader/positions/unbuildable_instrument.h"
#include "trader/rates/frozen_positions.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace {

using values::borrowed;

PyObject* get_position_method(PyObject* self, TraderSession& st, methods::Args a) {
    return position_method(build_position, self, st, a);
}

constexpr methods::Row kPositionBuilderRows[] = {
    {"_get_position",
     methods::method<get_position_method>,
     {methods::arg("InstrumentID"), methods::opt("block", true)},
     "_get_position(InstrumentID, block=True): a new position record of the instrument."},
};

}  // namespace

// UnbuildableInstrument becomes a Python error plus a null return, the CPython sign of failure.
// Other exceptions pass through unchanged. On success, release() hands the caller the reference
// this function held.
PyObject* position_method(PositionForm form, PyObject* self, TraderSession& st, methods::Args a) {
    try {
        return form(self, st, a[0], values::truthy(a[1])).release().ptr();
    } catch (const UnbuildableInstrument& e) {
        e.restore_key_error();
        return nullptr;
    }
}

extern const methods::Table position_builder_methods{kPositionBuilderRows};

// The three reference members bind to the caller's objects, so the PositionValues they belong to
// must outlive this struct. Both costs start as the float 0.0.
SideSums::SideSums(py::object& volume, py::object& today, py::object& margin)
    : volume(volume),
      today(today),
      margin(margin),
      cost(borrowed(records::numbers::zero_float())),
      position_cost(borrowed(records::numbers::zero_float())) {}

// Cost holds no contract multiple, so the quotient is a price: 2 lots at 3500 and 1 at 3530 give
// 10530 / 3 = 3510. With volume 0 the early return avoids a division by zero and leaves both
// prices at NaN.
void SideSums::average(py::object& open_price, py::object& position_price) const {
    py::int_ zero(0);
    if (!records::numbers::not_equal(volume.ptr(), zero.ptr())) return;
    open_price = records::numbers::div(cost, volume);
    position_price = records::numbers::div(position_cost, volume);
}

// The average prices must be set before this runs. With 3 lots long, open price 3510, position
// price 3500, mark 3520 and multiple 10, the float profit is 10 * 3 * 10 = 300 and the position
// profit 20 * 3 * 10 = 600.
void mark_profits(PositionValues& v, const py::object& long_mark, const py::object& short_mark,
                  const py::object& multiple) {
    namespace num = records::numbers;
    py::int_ zero(0);
    if (num::not_equal(v.pos_long.ptr(), zero.ptr())) {
        v.position_profit_long = num::mul(num::mul(num::sub(long_mark, v.position_price_long), v.pos_long), multiple);
        v.float_profit_long = num::mul(num::mul(num::sub(long_mark, v.open_price_long), v.pos_long), multiple);
    }
    // The operands of the subtraction are swapped for a short side, so a mark above the price
    // gives a loss.
    if (num::not_equal(v.pos_short.ptr(), zero.ptr())) {
        v.position_profit_short =
            num::mul(num::mul(num::sub(v.position_price_short, short_mark), v.pos_short), multiple);
        v.float_profit_short = num::mul(num::mul(num::sub(v.open_price_short, short_mark), v.pos_short), multiple);
    }
}

// Several fields share one Python number here. That is harmless: numbers are immutable, and a
// later assignment rebinds only its own field.
PositionValues::PositionValues() {
    py::int_ zero(0);
    py::object nan = borrowed(records::numbers::nan());
    py::object zero_float = borrowed(records::numbers::zero_float());
    pos_long = pos_long_today = pos_long_his = pos_short = pos_short_today = pos_short_his = zero;
    open_price_long = position_price_long = open_price_short = position_price_short = nan;
    position_profit_long = float_profit_long = position_profit_short = float_profit_short = nan;
    margin = exch_margin = margin_long = margin_short = zero_float;
}

py::dict build_position(PyObject* self, TraderSession& st, PyObject* instrument_id, bool block) {
    const bool combination = records::is_combination_id(instrument_id);
    InstrumentSetup setup =
        combination ? combination_setup(self, st, instrument_id, block) : plain_setup(self, st, instrument_id, block);
    records::MarginRateChoice rates = records::choose_margin_rates(setup.margin_rates);
    PositionValues values;
    // An empty detail book ends the build here (no lock for the test).
    if (PyDict_GET_SIZE(st.PositionDetailDict.ptr()) != 0) {
        if (combination)
            scan_combination_details(st, instrument_id, values);
        else
            scan_plain_details(st, instrument_id, setup, values);
    }
    // Also reached when no detail belongs to the instrument: the record then carries volumes of 0
    // and prices and profits of NaN.
    return assemble_position(st, instrument_id, setup, rates, values);
}

py::dict assemble_position(TraderSession& st, PyObject* instrument_id, const InstrumentSetup& setup,
                           const records::MarginRateChoice& rates, const PositionValues& v) {
    records::PositionIdentity identity{borrowed(instrument_id), setup.exchange_id, setup.ins_class, setup.strike_price};
    py::dict record = records::flat_position_record(identity, rates);
    // All 18 values are written, even those still at their initial state. The position views merge
    // this record into a stored one, so a closed side must bring its 0 and NaN to replace the old
    // figures. The pointers refer into `v` and are used only in the loop below.
    const std::pair<PyObject*, const py::object*> computed[] = {
        {keys::pos_long, &v.pos_long},
        {keys::pos_long_today, &v.pos_long_today},
        {keys::pos_long_his, &v.pos_long_his},
        {keys::open_price_long, &v.open_price_long},
        {keys::position_price_long, &v.position_price_long},
        {keys::pos_short, &v.pos_short},
        {keys::pos_short_today, &v.pos_short_today},
        {keys::pos_short_his, &v.pos_short_his},
        {keys::open_price_short, &v.open_price_short},
        {keys::position_price_short, &v.position_price_short},
        {keys::position_profit_long, &v.position_profit_long},
        {keys::float_profit_long, &v.float_profit_long},
        {keys::position_profit_short, &v.position_profit_short},
        {keys::float_profit_short, &v.float_profit_short},
        {keys::margin, &v.margin},
        {keys::exch_margin, &v.exch_margin},
        {keys::margin_long, &v.margin_long},
        {keys::margin_short, &v.margin_short},
    };
    for (const auto& [key, value] : computed) values::dict_set(record, key, *value);
    records::merge_rates(record, rates::frozen_position(st, instrument_id));
    records::merge_rates(record, setup.commission);
    return record;
}

}  // namespace fxlink::trader::positions
