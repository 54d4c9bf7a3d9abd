#include "trader/rates/close_pricing.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "foundation/values.h"
#include "records/exchange_rules.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/trade_index.h"
#include "trader/rates/active_orders.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::rates {

// One side of an instrument's pool as taken so far, in pool order.
struct PricedSide {
    TradeSequence keys;
    double opened = 0.0, closed = 0.0;                // over the side's trades
    double opened_before = 0.0, closed_before = 0.0;  // over those before the last
    py::object last;                                  // the last trade taken
    bool last_open = false;
    double last_volume = 0.0, last_price = 0.0;
    // Every volume a whole number and their magnitudes' sum below 2**53:
    // the sums are exact, the same in any order of adding.
    bool whole_volumes = true;
    double magnitude = 0.0;

    void take(PyObject* record, bool open, double volume, double price, const OrderingRules& ordering) {
        keys.take(record, ordering);
        whole_volumes = whole_volumes && std::isfinite(volume) && std::trunc(volume) == volume;
        magnitude += std::fabs(volume);
        opened_before = opened;
        closed_before = closed;
        if (open)
            opened += volume;
        else
            closed += volume;
        last = py::reinterpret_borrow<py::object>(record);
        last_open = open;
        last_volume = volume;
        last_price = price;
    }

    // What the walk over the side in time order reads before its last
    // trade is what was taken before it: the last trade sorts last, and the
    // side is in time order or its sums do not depend on the order.
    bool priced_as_taken() const {
        return keys.last_at_end() && (keys.in_order() || (whole_volumes && magnitude < 9007199254740992.0));
    }
};

struct ClosePricing::State {
    struct Instrument {
        std::uint64_t generation = 0;
        std::size_t taken = 0;  // places of the index's list taken in
        bool usable = true;     // every trade taken read as the walk reads it
        PricedSide long_side, short_side;
    };
    std::unordered_map<std::string, Instrument> instruments;
};

namespace {

// The trade at the end of its instrument's list taken into its sides, as the
// pool's split and the walk read it: false where a field does not read (the
// walk then meets the same error at its place).
bool take_trade(ClosePricing::State::Instrument& ins, PyObject* record, const OrderingRules& ordering) {
    try {
        if (records::keeps_today_apart(required(record, keys::ExchangeID).ptr())) return true;  // not in the pool
        py::object direction = required(record, keys::Direction);
        const bool opening = values::equals(required(record, keys::OffsetFlag).ptr(), keys::zero_code);
        required(record, keys::TradeID);
        const double volume = number_of(record, keys::Volume);
        const double price = opening ? 0.0 : number_of(record, keys::Price);
        if (values::equals(direction.ptr(), keys::zero_code) == opening)
            ins.long_side.take(record, opening, volume, price, ordering);
        if (values::equals(direction.ptr(), keys::sell_code) == opening)
            ins.short_side.take(record, opening, volume, price, ordering);
        return true;
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return false;
    }
}

}  // namespace

ClosePricing::ClosePricing() : s_(std::make_unique<State>()) {}
ClosePricing::~ClosePricing() = default;

std::optional<double> ClosePricing::named_close(orders::TradeIndex& index, PyObject* book, PyObject* instrument_id,
                                                PyObject* trade_id, PyObject* named, bool writers_only,
                                                double volume_multiple, const CommissionRates& rates,
                                                const OrderingRules& ordering) {
    if (!PyUnicode_CheckExact(trade_id)) return std::nullopt;
    orders::TradeIndex::Places listed;
    if (!index.instrument_places(book, instrument_id, writers_only, listed)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(instrument_id, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    State::Instrument& ins = s_->instruments[std::string(text, static_cast<std::size_t>(size))];
    const std::vector<std::size_t>& places = *listed.places;
    if (ins.generation != listed.generation || ins.taken > places.size()) {
        ins = State::Instrument();
        ins.generation = listed.generation;
    }
    // Reading a field can run Python code that changes the book and the
    // index's lists: the places are read by number, and a list cut short
    // meanwhile ends the taking.
    for (; ins.usable && ins.taken < listed.places->size(); ++ins.taken) {
        PyObject* record = (*listed.records)[(*listed.places)[ins.taken]];
        const py::object held = py::reinterpret_borrow<py::object>(record);
        ins.usable = take_trade(ins, record, ordering);
    }
    if (!ins.usable) return std::nullopt;

    const bool in_long = ins.long_side.last.ptr() == named;
    const bool in_short = ins.short_side.last.ptr() == named;
    if (in_long == in_short) return std::nullopt;  // in neither side's end, or in both sides
    const PricedSide& side = in_long ? ins.long_side : ins.short_side;
    if (side.last_open || !side.priced_as_taken()) return std::nullopt;
    // What the walk over the side in time order gives for its last trade.
    const double close_lot = per_lot_commission(side.last_price, volume_multiple, rates.close);
    const double today_lot = per_lot_commission(side.last_price, volume_multiple, rates.close_today);
    const double opened = side.opened_before, closed = side.closed_before, volume = side.last_volume;
    const double room = opened - closed;
    double fee;
    if (closed >= opened)
        fee = volume * close_lot;
    else if (volume <= room)
        fee = volume * today_lot;
    else
        fee = room * today_lot + (volume - room) * close_lot;
    // The other side holds no trade of the id: its part is 0.
    return in_long ? fee + 0.0 : 0.0 + fee;
}

}  // namespace fxlink::trader::rates
