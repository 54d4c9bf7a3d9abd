/*
 * Prices the commission of trades picked from the trade book by instrument, by instrument and
 * trade id, or all together. The selection is taken under data_lock, then each instrument in it is
 * priced on its own. Opens, and closes on exchanges that keep today's positions apart, are priced
 * from their own rows; other closes are matched against the instrument's whole pool. That matching
 * splits the pool into a long and a short side and walks each in fill order.
 */
#include "trader/rates/trade_commission.h"

#include <optional>

#include "foundation/class_registry.h"
#include "foundation/held_lock.h"
#include "foundation/values.h"
#include "records/exchange_rules.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/trade_index.h"
#include "trader/rates/active_orders.h"
#include "trader/rates/close_pricing.h"
#include "trader/rates/close_today_split.h"
#include "trader/rates/fill_ordering.h"
#include "trader/rates/rate_queries.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
namespace {

bool is_opening_trade(PyObject* record) {
    return values::equals(required(record, keys::OffsetFlag).ptr(), keys::zero_code);
}

bool same_field(PyObject* record, PyObject* key, PyObject* value) {
    return values::equals(required(record, key).ptr(), value);
}

// The pointers are borrowed: `records` must outlive the vector, which is why callers keep the list
// in a named variable until pricing is done.
std::vector<PyObject*> records_of(const py::list& records) {
    std::vector<PyObject*> out;
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(records.ptr())));
    for (py::handle r : records) out.push_back(r.ptr());
    return out;
}

// PyDict_Values builds a new list with its own references, so the result stays usable after
// data_lock is let go. The records themselves are shared with the book, not copied.
py::list book_values(const CommissionBooks& books) {
    PyObject* values = PyDict_Values(books.trades.ptr());
    if (values == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(values);
}

// The instrument's trades, in the order of `records`.
py::list of_instrument(const py::list& records, PyObject* instrument) {
    py::list out;
    for (py::handle r : records)
        if (same_field(r.ptr(), keys::InstrumentID, instrument)) out.append(r);
    return out;
}

// The instrument's trades in book order, by the index when it can answer
// (what a walk comparing InstrumentID finds), else by that walk. Under data_lock.
py::list trades_of_instrument(const CommissionBooks& books, PyObject* instrument) {
    py::list out;
    std::vector<PyObject*> indexed;
    // A false answer from the index is not an error: the walk over the book then finds the trades.
    // Appending to `out` takes a reference to each record, which the raw pointers in `indexed` do
    // not hold.
    if (books.index != nullptr &&
        books.index->trades_of_instrument(books.trades.ptr(), instrument, indexed, books.writers_only)) {
        for (PyObject* r : indexed) out.append(py::handle(r));
        return out;
    }
    return of_instrument(book_values(books), instrument);
}

// The matching pool: every trade of the whole book of this instrument whose
// exchange keeps no separate close-today (neither SHFE nor INE).
py::list matching_pool(const CommissionBooks& books, PyObject* instrument) {
    // The lock covers only the building of the pool; the list returned owns its references, so the
    // caller orders and prices the records with the lock free.
    locks::HeldLock lock(books.data_lock);
    py::list pool;
    for (py::handle r : trades_of_instrument(books, instrument)) {
        if (records::keeps_today_apart(required(r.ptr(), keys::ExchangeID).ptr())) continue;
        pool.append(r);
    }
    return pool;
}

}  // namespace

namespace {

// One side's commission, its trades given in pool order (side_commission).
py::object priced_side(const std::vector<PyObject*>& side, PyObject* trade_id, double volume_multiple,
                       const CommissionRates& rates, const OrderingRules& ordering, TradeKeyCache* key_cache) {
    const bool by_trade_id = !values::is_none_or_empty_text(trade_id);
    if (side.empty()) return py::int_(0);
    if (by_trade_id) {
        // An id that is not on this side gives 0 before any sorting. trade_commission relies on
        // this when it prices both sides for one named close: the side without the trade adds
        // nothing.
        bool held = false;
        for (PyObject* record : side) held = held || same_field(record, keys::TradeID, trade_id);
        if (!held) return py::int_(0);
    }
    // fill_order gives positions in `side`, not records, and the walk must follow them, since the
    // matching depends on which fills came first. An order of {2, 0, 1} walks side[2] first.
    const std::vector<std::size_t> order = fill_order(side, OrderingMode::Trade, ordering, {}, key_cache);
    std::vector<SideTrade> walk;
    walk.reserve(side.size());
    for (std::size_t at : order) {
        PyObject* record = side[at];
        SideTrade t;
        t.open = is_opening_trade(record);
        t.volume = number_of(record, keys::Volume);
        if (!t.open) t.price = number_of(record, keys::Price);
        t.named = by_trade_id && same_field(record, keys::TradeID, trade_id);
        walk.push_back(t);
    }
    return py::float_(side_close_commission(walk, by_trade_id, volume_multiple, rates));
}

}  // namespace

py::object side_commission(const std::vector<PyObject*>& pool, PyObject* direction, PyObject* offset,
                           PyObject* trade_id, double volume_multiple, const CommissionRates& rates,
                           const OrderingRules& ordering, TradeKeyCache* key_cache) {
    std::vector<PyObject*> side;
    for (PyObject* record : pool) {
        const bool same_direction = same_field(record, keys::Direction, direction);
        const bool same_offset = same_field(record, keys::OffsetFlag, offset);
        // Asked for buy and open, a buy open matches on both fields and a sell close on neither,
        // so both belong to the long side; a sell open matches on the offset alone and is left
        // out.
        if (same_direction == same_offset) side.push_back(record);
    }
    return priced_side(side, trade_id, volume_multiple, rates, ordering, key_cache);
}

double trade_commission(const CommissionBooks& books, PyObject* instrument_id, PyObject* trade_id) {
    const Py_ssize_t booked = PyObject_Length(books.trades.ptr());
    if (booked < 0) throw py::error_already_set();
    if (booked == 0) return 0.0;
    const bool by_instrument = !values::is_none_or_empty_text(instrument_id);
    const bool by_trade_id = !values::is_none_or_empty_text(trade_id);
    // None and empty text both mean not given. An instrument with an id picks that id within the
    // instrument, an instrument alone picks all its trades, and neither picks the whole book. An
    // id alone leaves `working` empty, so the result is 0.0.
    const bool whole_book = !by_instrument && !by_trade_id;

    py::list working;
    py::list instruments;
    {
        locks::HeldLock lock(books.data_lock);
        if (whole_book) {
            working = book_values(books);
        } else if (by_instrument) {
            std::vector<PyObject*> indexed;
            if (by_trade_id && books.index != nullptr &&
                books.index->trades_of_instrument_with_id(books.trades.ptr(), instrument_id, trade_id, indexed,
                                                          books.writers_only)) {
                for (PyObject* r : indexed) working.append(py::handle(r));
            } else {
                for (py::handle r : trades_of_instrument(books, instrument_id)) {
                    if (by_trade_id && !same_field(r.ptr(), keys::TradeID, trade_id)) continue;
                    working.append(r);
                }
            }
        }
        if (PyList_GET_SIZE(working.ptr()) == 0) return 0.0;
        // The dict serves as an ordered set: its keys keep the order of first appearance, so
        // trades of A, B, A give the instruments A, B and each is priced once.
        py::dict seen;
        for (py::handle r : working) {
            py::object instrument = required(r.ptr(), keys::InstrumentID);
            if (PyDict_SetDefault(seen.ptr(), instrument.ptr(), Py_None) == nullptr) throw py::error_already_set();
        }
        instruments = py::reinterpret_steal<py::list>(PyDict_Keys(seen.ptr()));
    }

    double total = 0.0;
    for (py::handle instrument : instruments) {
        py::object record = required(books.instruments.ptr(), instrument.ptr());
        const double multiple = number_of(record.ptr(), keys::VolumeMultiple);
        py::dict rate_values = books.rates(instrument.ptr(), record.ptr());
        const CommissionRates rates = read_commission_rates(rate_values.ptr());

        py::list trades;
        // For the whole book the instrument's trades are read again, so fills booked while the
        // rates were fetched are counted, though an instrument first traded in that time is not. A
        // narrower selection stays as first taken.
        if (whole_book) {
            locks::HeldLock lock(books.data_lock);
            trades = trades_of_instrument(books, instrument.ptr());
        } else {
            trades = of_instrument(working, instrument.ptr());
        }

        double open_part = 0.0, apart_part = 0.0;
        bool any_close = false;
        for (py::handle t : trades) {
            PyObject* trade = t.ptr();
            py::object offset = required(trade, keys::OffsetFlag);
            if (values::equals(offset.ptr(), keys::zero_code)) {
                // Opens are priced here at the open rates whatever the exchange. The matching must
                // not charge them again: there an open enters with its volume and no price.
                open_part += number_of(trade, keys::Volume) *
                             per_lot_commission(number_of(trade, keys::Price), multiple, rates.open);
                continue;
            }
            any_close = true;
            if (!records::keeps_today_apart(required(trade, keys::ExchangeID).ptr())) continue;
            const RatePair& pair =
                values::equals(offset.ptr(), keys::close_today_code) ? rates.close_today : rates.close;
            apart_part +=
                number_of(trade, keys::Volume) * per_lot_commission(number_of(trade, keys::Price), multiple, pair);
        }

        double matching = 0.0;
        std::optional<double> priced;
        // A single named close can be priced from the sides kept between pricings. named_close may
        // decline by giving no value, and the full matching then runs; a price of 0.0 still counts
        // as an answer, since the optional is tested and not the number.
        if (any_close && books.pricing != nullptr && books.index != nullptr && by_trade_id &&
            PyList_GET_SIZE(trades.ptr()) == 1) {
            locks::HeldLock lock(books.data_lock);
            priced = books.pricing->named_close(*books.index, books.trades.ptr(), instrument.ptr(), trade_id,
                                                PyList_GET_ITEM(trades.ptr(), 0), books.writers_only, multiple, rates,
                                                books.ordering);
        }
        if (priced) {
            matching = *priced;
        } else if (any_close) {
            // The list holds the pool's records while the sides are worked out:
            // reading an odd trade time runs Python code, and another thread
            // may then replace the book's records.
            const py::list pool_records = matching_pool(books, instrument.ptr());
            // The pool holds the instrument's other trades even when one is named, because the
            // rate a close pays depends on the trades before it.
            const std::vector<PyObject*> pool = records_of(pool_records);
            // Starts true when no id is given, so the id test matters only for a named trade. A
            // pool without the named trade, or without a close, leaves `matching` at 0.
            bool named = !by_trade_id;
            bool pool_close = false;
            for (PyObject* p : pool) {
                named = named || same_field(p, keys::TradeID, trade_id);
                pool_close = pool_close || !is_opening_trade(p);
            }
            if (!pool.empty() && named && pool_close) {
                // Both sides in one pass: the long side's trades are the buy
                // opens and the sell closes, the short side's the sell opens
                // and the buy closes (side_commission's rule for each).
                std::vector<PyObject*> long_side, short_side;
                for (PyObject* record : pool) {
                    py::object direction = required(record, keys::Direction);
                    const bool buying = values::equals(direction.ptr(), keys::zero_code);
                    const bool opening = same_field(record, keys::OffsetFlag, keys::zero_code);
                    if (buying == opening) long_side.push_back(record);
                    if (values::equals(direction.ptr(), keys::sell_code) == opening) short_side.push_back(record);
                }
                py::object long_part =
                    priced_side(long_side, trade_id, multiple, rates, books.ordering, books.key_cache);
                py::object short_part =
                    priced_side(short_side, trade_id, multiple, rates, books.ordering, books.key_cache);
                matching = long_part.cast<double>() + short_part.cast<double>();
            }
        }
        total += matching + open_part + apart_part;
    }
    // Rounding once at the end keeps small parts: two instruments at 0.004 give 0.008 and so 0.01,
    // where rounding each first would give 0.00. Python's own float rounding is used, which breaks
    // exact ties to the even digit.
    py::object rounded = py::float_(total).attr("__round__")(2);
    return rounded.cast<double>();
}

double trade_commission(PyObject* self, PyObject* instrument_id, PyObject* trade_id, bool block, bool writers_only) {
    TraderSession& st = required_session_of(self);
    // The lambda refers to `self` and `block` of this call, and the index, key cache and pricing
    // are pointers borrowed from the session, so `books` must not outlive the call.
    CommissionBooks books{
        st.data_lock,
        st.TradeDict,
        st.ProductPropertyDict,
        [&](PyObject* instrument, PyObject* record) { return commission_rates_for(self, instrument, record, block); },
        OrderingRules{},
        st.trade_index.get(),
        st.trade_keys.get(),
        writers_only,
        st.close_pricing.get()};
    return trade_commission(books, instrument_id, trade_id);
}

py::object calculate_trade_commission(py::handle trade_s_e, py::handle direction, py::handle offset,
                                      py::handle trade_id, py::handle volume_multiple, py::handle rates,
                                      const OrderingRules& ordering) {
    PyObject* values = PyMapping_Values(trade_s_e.ptr());
    if (values == nullptr) throw py::error_already_set();
    py::list pool = py::reinterpret_steal<py::list>(values);
    const double multiple = PyFloat_AsDouble(volume_multiple.ptr());
    // -1.0 is both a possible value and the error mark of PyFloat_AsDouble, so only a pending
    // Python error makes it a failure.
    if (multiple == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return side_commission(records_of(pool), direction.ptr(), offset.ptr(), trade_id.ptr(), multiple,
                           read_commission_rates(rates.ptr()), ordering);
}

namespace {

py::object calculate(py::handle self, py::handle trade_s_e, py::handle Direction, py::handle OffsetFlag,
                     py::handle TradeID, py::handle VolumeMultiple, py::handle m) {
    // The session is looked up only to reject an instance without one; the pricing itself uses
    // nothing but the other arguments.
    if (session_of(self.ptr()) == nullptr) throw py::error_already_set();
    return calculate_trade_commission(trade_s_e, Direction, OffsetFlag, TradeID, VolumeMultiple, m);
}

}  // namespace

namespace {

double trade_commission_of(PyObject* self, methods::Args a) {
    return trade_commission(self, a[0], a[1], values::truthy(a[2]));
}

py::object side_commission_of(PyObject* self, methods::Args a) {
    return calculate(self, a[0], a[1], a[2], a[3], a[4], a[5]);
}

using methods::arg;
using methods::opt;

// The order of the entries fixes the positions the wrappers read: for get_trade_commission a[0] is
// InstrumentID, a[1] TradeID and a[2] block. Moving an entry means changing its wrapper too.
constexpr methods::Row kTradeCommissionRows[] = {
    {"get_trade_commission",
     methods::method<trade_commission_of>,
     {opt("InstrumentID", ""), opt("TradeID", ""), opt("block", false)},
     "Commission of the selected trades of the trade book, rounded to 2 places."},
    {"_calculate_trade_commission",
     methods::method<side_commission_of>,
     {arg("trade_s_e"), arg("Direction"), arg("OffsetFlag"), arg("TradeID"), arg("VolumeMultiple"), arg("m")},
     "Commission of one position side's closes by the close-today matching over the pool trade_s_e."},
};

}  // namespace

extern const methods::Table trade_commission_methods{kTradeCommissionRows};

}  // namespace fxlink::trader::rates
