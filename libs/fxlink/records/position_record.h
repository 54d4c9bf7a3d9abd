// The PositionRecord: a session's per-instrument position view, a dict of 38
// keys in a fixed order (long and short volumes today and earlier, prices,
// frozen volumes, profits, margins, margin rates, identity, class, strike
// price, commission rates). Every builder of the record makes it through
// this file, so the keys, their order and the margin-rate choice exist once.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

namespace fxlink::records {

inline constexpr std::size_t kPositionKeyCount = 38;

// The 38 keys, in their order (pointers to the interned keys).
const std::array<PyObject* const*, kPositionKeyCount>& position_keys();

// The four margin rates a record carries, chosen from MarginRates.
struct MarginRateChoice {
    pybind11::object rate_long, rate_short, volume_long, volume_short;
};

// When LongMarginRatioByMoney != 0, or else LongMarginRatioByVolume != 0 (a
// NaN is not equal to 0): the two ratios by money and the two by volume;
// otherwise LongMarginRatio, ShortMarginRatio and 0.0 by volume. Values are
// taken as they are. Raises KeyError for a key the rule reads.
MarginRateChoice choose_margin_rates(pybind11::handle margin_rates);

// What identifies the instrument of a record.
struct PositionIdentity {
    pybind11::object instrument_id;  // instrument_id and InstrumentID
    pybind11::object exchange_id;    // exchange_id and ExchangeID
    pybind11::object ins_class;      // "FUTURE", "CALL", "PUT", "COMB"
    pybind11::object strike_price;   // NaN for a non-option
};

// A record of a flat position: volumes and frozen volumes the integer 0,
// prices and profits NaN, margins and commission rates 0.0, with the
// identity and the chosen margin rates. A builder overwrites the keys it
// computes (the order stays) and merges the commission rates with
// merge_rates.
pybind11::dict flat_position_record(const PositionIdentity& identity, const MarginRateChoice& rates);

// Merges `rates` (a mapping) into `record`: its keys overwrite in place, new
// keys are appended in its order (an option's two strike rates).
void merge_rates(pybind11::dict record, pybind11::handle rates);

}  // namespace fxlink::records
