#include "trader/rates/close_pricing.h"

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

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

// A trade of a side as taken, with the side's volumes opened and closed
// before it in pool order.
struct TakenTrade {
    py::object record;
    bool open = false;
    double volume = 0.0, price = 0.0;
    double opened_before = 0.0, closed_before = 0.0;
};

// One side of an instrument's pool as taken so far, in pool order.
struct PricedSide {
    TradeSequence keys;
    double opened = 0.0, closed = 0.0;  // over the side's trades
    std::vector<TakenTrade> trades;
    // Every volume a whole number and their magnitudes' sum below 2**53:
    // the sums are exact, the same in any order of adding.
    bool whole_volumes = true;
    double magnitude = 0.0;

    // How far from the side's end a close priced late is looked for: a fill
    // held back for its order is priced after the few that came meanwhile.
    static constexpr std::size_t kRecent = 64;

    void take(PyObject* record, bool open, double volume, double price, const OrderingRules& ordering) {
        keys.take(record, ordering);
        whole_volumes = whole_volumes && std::isfinite(volume) && std::trunc(volume) == volume;
        magnitude += std::fabs(volume);
        trades.push_back({py::reinterpret_borrow<py::object>(record), open, volume, price, opened, closed});
        if (open)
            opened += volume;
        else
            closed += volume;
    }

    // The trade `named` among the side's last kRecent, or nullptr.
    const TakenTrade* recent(PyObject* named) const {
        const std::size_t from = trades.size() > kRecent ? trades.size() - kRecent : 0;
        for (std::size_t i = trades.size(); i > from; --i)
            if (trades[i - 1].record.ptr() == named) return &trades[i - 1];
        return nullptr;
    }

    // What the walk over the side in time order reads before `t` is what was
    // taken before it: the side stands in time order, or `t` is its last
    // trade, sorts last and the sums do not depend on the order.
    bool priced_as_taken(const TakenTrade& t) const {
        if (keys.in_order()) return true;
        return &t == &trades.back() && keys.last_at_end() && whole_volumes && magnitude < 9007199254740992.0;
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

    const TakenTrade* in_long = ins.long_side.recent(named);
    const TakenTrade* in_short = ins.short_side.recent(named);
    // In neither side's recent trades, or in both sides.
    if ((in_long == nullptr) == (in_short == nullptr)) return std::nullopt;
    const PricedSide& side = in_long != nullptr ? ins.long_side : ins.short_side;
    const TakenTrade& t = in_long != nullptr ? *in_long : *in_short;
    if (t.open || !side.priced_as_taken(t)) return std::nullopt;
    // What the walk over the side in time order gives for the trade.
    const double close_lot = per_lot_commission(t.price, volume_multiple, rates.close);
    const double today_lot = per_lot_commission(t.price, volume_multiple, rates.close_today);
    const double opened = t.opened_before, closed = t.closed_before, volume = t.volume;
    const double room = opened - closed;
    double fee;
    if (closed >= opened)
        fee = volume * close_lot;
    else if (volume <= room)
        fee = volume * today_lot;
    else
        fee = room * today_lot + (volume - room) * close_lot;
    // The other side holds no trade of the id: its part is 0.
    return in_long != nullptr ? fee + 0.0 : 0.0 + fee;
}

}  // namespace fxlink::trader::rates
