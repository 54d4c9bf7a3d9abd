/*
 * Builds the per-instrument position dict from one table of keys. choose_margin_rates picks the
 * four margin rates, flat_position_record pairs the key table with a parallel table of start
 * values, and merge_rates then overwrites the commission rates. The two tables are matched by
 * index alone, so a key added, removed or moved in one needs the same change in the other.
 * merge_rates comes after flat_position_record, since keys already present hold their place when
 * overwritten.
 */
#include "records/position_record.h"

#include <cmath>

#include "foundation/values.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

// Compares by Python's rules: 0 and 0.0 give false, while NaN gives true and so counts as a rate
// that is set.
bool not_zero(const py::object& value) {
    static PyObject* zero = PyLong_FromLong(0);  // immortal for the process
    const int ne = PyObject_RichCompareBool(value.ptr(), zero, Py_NE);
    if (ne < 0) throw py::error_already_set();
    return ne == 1;
}

void set(py::dict& record, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(record.ptr(), key, value) < 0) throw py::error_already_set();
}

}  // namespace

// Holds the addresses of the key variables, not the keys, so each key is read when a record is
// built. The table itself is made on the first call.
const std::array<PyObject* const*, kPositionKeyCount>& position_keys() {
    static const std::array<PyObject* const*, kPositionKeyCount> order = {
        &keys::pos_long,
        &keys::pos_long_today,
        &keys::pos_long_his,
        &keys::open_price_long,
        &keys::position_price_long,
        &keys::long_frozen_today,
        &keys::long_frozen_his,
        &keys::pos_short,
        &keys::pos_short_today,
        &keys::pos_short_his,
        &keys::open_price_short,
        &keys::position_price_short,
        &keys::short_frozen_today,
        &keys::short_frozen_his,
        &keys::position_profit_long,
        &keys::float_profit_long,
        &keys::position_profit_short,
        &keys::float_profit_short,
        &keys::margin,
        &keys::exch_margin,
        &keys::margin_long,
        &keys::margin_short,
        &keys::margin_rate_long,
        &keys::margin_rate_short,
        &keys::margin_volume_long,
        &keys::margin_volume_short,
        &keys::instrument_id,
        &keys::exchange_id,
        &keys::InstrumentID,
        &keys::ExchangeID,
        &keys::ins_class,
        &keys::strike_price,
        &keys::OpenRatioByMoney,
        &keys::OpenRatioByVolume,
        &keys::CloseRatioByMoney,
        &keys::CloseRatioByVolume,
        &keys::CloseTodayRatioByMoney,
        &keys::CloseTodayRatioByVolume,
    };
    return order;
}

// Only the long side decides. By money 0 and by volume 5.0 selects the first branch, giving a long
// rate of 0 with 5.0 by volume; if both are 0, the plain ratios are used even when a short ratio
// is set.
MarginRateChoice choose_margin_rates(py::handle margin_rates) {
    MarginRateChoice choice;
    py::object by_money = values::item(margin_rates, keys::LongMarginRatioByMoney);
    bool by_rates = not_zero(by_money);
    // Read only when the ratio by money is 0, so a missing volume key does not raise at this point
    // otherwise.
    if (!by_rates) by_rates = not_zero(values::item(margin_rates, keys::LongMarginRatioByVolume));
    if (by_rates) {
        choice.rate_long = by_money;
        choice.rate_short = values::item(margin_rates, keys::ShortMarginRatioByMoney);
        choice.volume_long = values::item(margin_rates, keys::LongMarginRatioByVolume);
        choice.volume_short = values::item(margin_rates, keys::ShortMarginRatioByVolume);
    } else {
        choice.rate_long = values::item(margin_rates, keys::LongMarginRatio);
        choice.rate_short = values::item(margin_rates, keys::ShortMarginRatio);
        choice.volume_long = py::float_(0.0);
        choice.volume_short = py::float_(0.0);
    }
    return choice;
}

// The objects in `identity` and `rates` must all be set, as their raw pointers go into the dict.
// One number object can serve many keys because Python numbers are immutable.
py::dict flat_position_record(const PositionIdentity& identity, const MarginRateChoice& rates) {
    py::int_ zero(0);
    py::float_ nan(NAN), zero_float(0.0);
    PyObject* const z = zero.ptr();
    PyObject* const n = nan.ptr();
    PyObject* const f = zero_float.ptr();
    PyObject* const id = identity.instrument_id.ptr();
    PyObject* const exchange = identity.exchange_id.ptr();
    // Values in the order of position_keys().
    const std::array<PyObject*, kPositionKeyCount> values = {
        z,
        z,
        z,
        n,
        n,
        z,
        z,  // long volumes, prices, frozen volumes
        z,
        z,
        z,
        n,
        n,
        z,
        z,  // short
        n,
        n,
        n,
        n,  // profits
        f,
        f,
        f,
        f,  // margins
        rates.rate_long.ptr(),
        rates.rate_short.ptr(),
        rates.volume_long.ptr(),
        rates.volume_short.ptr(),
        id,
        exchange,
        id,
        exchange,
        identity.ins_class.ptr(),
        identity.strike_price.ptr(),
        f,
        f,
        f,
        f,
        f,
        f,  // commission rates
    };
    py::dict record;
    const auto& order = position_keys();
    // The locals own the numbers until the function returns, and the dict takes its own references
    // here. A value list shorter than the key count would still compile and leave null pointers at
    // its end, so its length needs checking by hand.
    for (std::size_t i = 0; i < kPositionKeyCount; ++i) set(record, *order[i], values[i]);
    return record;
}

// `record` is a handle to the caller's dict, which is changed in place. The last argument 1 makes
// existing keys take the new value; with 0 the 0.0 start rates would stay.
void merge_rates(py::dict record, py::handle rates) {
    if (PyDict_Merge(record.ptr(), rates.ptr(), 1) < 0) throw py::error_already_set();
}

}  // namespace fxlink::records
