/*
 * Computes one instrument's order statistics by picking the records that count, reducing them to
 * counters and deriving the ratio from those. order_risk holds data_lock throughout and builds a
 * Matcher, then takes the order figures from the first source that can answer: sums brought up to
 * date from the index's journal, sums over the matched orders, a count of those orders, or a walk
 * of the book. Self-trades are worked out separately from the trade book. The routes fill the same
 * counters, so a change to what the count lambda counts must also be made in OrderRiskSums.
 */
#include "trader/orders/order_risk.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/dict_versions.h"
#include "foundation/grown_book.h"
#include "foundation/held_lock.h"
#include "foundation/held_walk.h"
#include "foundation/values.h"
#include "records/exchange_rules.h"
#include "records/instrument_kind.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/orders/order_codes.h"
#include "trader/orders/order_parts.h"
#include "trader/orders/order_risk_values.h"
#include "trader/responses/book_records.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

using responses::field_or_null;

using parts::adjacent;
using parts::order_part;
using parts::OrderPart;
using parts::trade_number;
using parts::value_of;

// Which records of the books count for the requested instrument.
class Matcher {
public:
    Matcher(PyObject* table, PyObject* instrument_id, PyObject* instrument, const RiskRules& rules)
        : table_(table),
          requested_(instrument_id),
          option_(rules.options_by_underlying && records::is_option(instrument)),
          legs_(rules.legs_of_requested) {
        if (option_)
            underlying_ = py::reinterpret_borrow<py::object>(responses::field(instrument, keys::UnderlyingInstrID));
    }

    // Options count by their underlying, which the instrument table gives.
    bool by_underlying() const { return option_; }

    bool order(PyObject* record) const {
        PyObject* id = field_or_null(record, keys::InstrumentID);
        // A record without an InstrumentID counts for no instrument.
        if (id == nullptr) return false;
        return order_id(id);
    }

    // Whether the orders on `id` count.
    bool order_id(PyObject* id) const {
        // A book holds the orders of few instruments: each id's answer is
        // worked out once per call.
        if (PyUnicode_CheckExact(id)) {
            // Only exact str ids are remembered, since a subclass may bring its own equality and
            // hash.
            PyObject* known = PyDict_GetItemWithError(known_.ptr(), id);
            // The answers are stored as the True and False singletons, so comparing pointers is
            // enough.
            if (known != nullptr) return known == Py_True;
            if (PyErr_Occurred()) throw py::error_already_set();
            const bool matched = order_id_matches(id);
            if (PyDict_SetItem(known_.ptr(), id, matched ? Py_True : Py_False) < 0) throw py::error_already_set();
            return matched;
        }
        return order_id_matches(id);
    }

    bool trade(PyObject* record) const {
        PyObject* id = field_or_null(record, keys::InstrumentID);
        if (id == nullptr) return false;
        // Trades match more narrowly than orders. For a requested m2605, an order on "SP
        // m2605&m2609" counts, but a trade counts only when its id equals m2605.
        return option_ ? same_underlying(id) : values::equals(id, requested_);
    }

private:
    bool order_id_matches(PyObject* id) const {
        if (option_) return same_underlying(id);
        // The second test swaps the arguments: with legs_ set and "SP m2605&m2609" requested, an
        // order on m2605 counts because its id follows the blank in the requested one.
        return names_instrument(id, requested_) || (legs_ && names_instrument(requested_, id));
    }

    // An instrument the table lacks has no underlying and never matches.
    bool same_underlying(PyObject* id) const {
        PyObject* instrument = PyDict_GetItemWithError(table_, id);
        if (instrument == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        PyObject* underlying = field_or_null(instrument, keys::UnderlyingInstrID);
        return underlying != nullptr && values::equals(underlying, underlying_.ptr());
    }

    // table_ and requested_ are borrowed, so a Matcher must not outlive the caller's references to
    // them; underlying_ holds its own.
    PyObject* table_;
    PyObject* requested_;
    bool option_;
    bool legs_;
    py::object underlying_;
    // The const methods can fill this cache because constness covers the handle, not the Python
    // dict behind it.
    py::dict known_;  // InstrumentID (a str) -> whether its orders count
};

// Python's own addition keeps large totals exact; a value that does not add to a number, such as
// None, raises.
py::object sum_of(const py::object& a, const py::object& b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
    if (sum == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

// len(items) - len(set(items)): how many items repeat an earlier one.
long long repeats(const py::list& items) {
    // Building the set hashes each item, so an unhashable field in a key raises here.
    py::object distinct = py::reinterpret_steal<py::object>(PySet_New(items.ptr()));
    if (!distinct) throw py::error_already_set();
    const Py_ssize_t n = PySet_GET_SIZE(distinct.ptr());
    // With items A, A, B, A this is 4 - 2 = 2: the first of each kind is not a repeat.
    return static_cast<long long>(py::len(items)) - static_cast<long long>(n);
}

// Self-trades among the matched trades: on CZCE, neighbours in book order
// whose numbers differ by one and whose directions differ; elsewhere, a
// (TradeID, ExchangeID) pair reported more than once.
long long self_trades(const std::vector<PyObject*>& trades, bool czce_ids_must_read) {
    py::list pairs;
    std::vector<std::pair<py::object, py::object>> czce;  // (number, Direction)
    // One pass splits the trades into two groups that keep book order. Trades of other exchanges
    // lying between two CZCE trades therefore do not stop those two from being neighbours.
    for (PyObject* trade : trades) {
        PyObject* exchange = field_or_null(trade, keys::ExchangeID);
        if (values::is_text(exchange, "CZCE")) {
            czce.emplace_back(trade_number(field_or_null(trade, keys::TradeID), czce_ids_must_read),
                              value_of(trade, keys::Direction));
        } else {
            pairs.append(py::make_tuple(value_of(trade, keys::TradeID), value_of(trade, keys::ExchangeID)));
        }
    }
    long long count = repeats(pairs);
    // Each neighbouring pair is judged alone, so a trade can count in two pairs: 101 Buy, 102
    // Sell, 103 Buy gives 2. An unreadable number between 101 and 102 breaks the chain and gives
    // 0.
    for (std::size_t i = 1; i < czce.size(); ++i)
        if (adjacent(czce[i - 1].first, czce[i].first) &&
            !values::equals(czce[i - 1].second.ptr(), czce[i].second.ptr()))
            ++count;
    return count;
}

// The order-to-trade ratio without a finished fill, by exchange (and, by
// rule, by the requested code).
py::object otr_without_fills(PyObject* exchange, PyObject* requested, long long order_exe, const RiskRules& rules) {
    const bool shfe_or_ine = records::in_shfe_group(exchange);
    if (rules.unfilled_ratio_by_code) {
        // "TF", "TS", "TL" and "T" each hold a capital T.
        const bool names_t = PyUnicode_Check(requested) &&
                             PyUnicode_FindChar(requested, 'T', 0, PyUnicode_GET_LENGTH(requested), 1) >= 0;
        if (shfe_or_ine || names_t) return py::int_(1);
        return py::int_(3);  // DCE, CZCE, GFEX, CFFEX, and exchanges not listed
    }
    // The general ratio with 1 in place of the missing fills: an order_exe of 5 gives 4.0. The
    // other branches return fixed integers.
    if (shfe_or_ine) return py::float_(static_cast<double>(order_exe) / 1.0 - 1.0);
    if (values::is_text(exchange, "CFFEX")) return py::int_(1);
    return py::int_(3);  // DCE, CZCE, GFEX, and exchanges not listed
}

}  // namespace

bool names_instrument(PyObject* instrument_id, PyObject* requested) {
    if (!PyUnicode_Check(instrument_id) || !PyUnicode_Check(requested)) return values::equals(instrument_id, requested);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(instrument_id);
    for (Py_ssize_t from = 0; from <= length;) {
        const Py_ssize_t at = PyUnicode_Find(instrument_id, requested, from, length, 1);
        // -2 is a failed search with an error set, while -1 means not found.
        if (at == -2) throw py::error_already_set();
        if (at < 0) return false;
        if (at == 0) return true;
        const Py_UCS4 before = PyUnicode_READ_CHAR(instrument_id, at - 1);
        if (before == ' ' || before == '&') return true;
        // Going on one character past a rejected hit finds later ones: for "m2605" in
        // "jm2605&m2605" the hit at 1 follows "j", the search resumes at 2, and the hit at 7
        // follows "&" and counts.
        from = at + 1;
    }
    return false;
}

py::dict order_risk(TraderSession& st, PyObject* instrument_id, bool writers_only) {
    // The fields are filled by position, so this list must keep the order in which RiskBooks
    // declares them.
    return order_risk(RiskBooks{st.data_lock, st.OrderDict, st.TradeDict, st.ProductPropertyDict, st.order_index.get(),
                                st.order_risk_sums.get(), writers_only, st.trade_stores.get()},
                      instrument_id, RiskRules{});
}

py::dict order_risk(const RiskBooks& books, PyObject* instrument_id, const RiskRules& rules) {
    // Held until the return, so the orders and trades are read as one state of the books.
    locks::HeldLock lock(books.data_lock);
    PyObject* orders = books.orders.ptr();
    PyObject* trades = books.trades.ptr();
    // This return precedes the instrument lookup, so an unknown id gives zeros here and not a
    // KeyError; the trade book is not looked at either.
    if (PyDict_GET_SIZE(orders) == 0) return risk_stats(RiskCounts{}, py::int_(0), py::int_(0), rules.open_and_close);

    PyObject* instrument = PyDict_GetItemWithError(books.instruments.ptr(), instrument_id);
    if (instrument == nullptr) {
        // A lookup that failed with its own error keeps it; only a plain miss becomes a KeyError.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, instrument_id);
        throw py::error_already_set();
    }
    // The table's reference is only borrowed, so the record is held here while its fields are
    // read.
    py::object hold_instrument = py::reinterpret_borrow<py::object>(instrument);
    const Matcher matches(books.instruments.ptr(), instrument_id, instrument, rules);
    py::object exchange = value_of(instrument, keys::ExchangeID);

    RiskCounts n;
    long long has_volume = 0;
    py::object open_volume = py::int_(0);
    py::list open_keys, close_keys;
    auto count = [&](PyObject* order) {
        ++n.order_count;
        OrderPart p = order_part(order);
        PyObject* status = p.status.ptr();
        if (ended_with_volume_left(status)) ++n.cancel_count;
        if (is_finished_status(status) && values::truthy(p.traded)) ++has_volume;
        // An order whose offset is anything but '0' goes to the closing keys, and only opening
        // orders add to open_volume.
        const bool opening = is_code(p.offset.ptr(), '0');
        if (opening) open_volume = sum_of(open_volume, p.traded);
        (opening ? open_keys : close_keys).append(p.key);
    };
    bool summed = false;  // the order figures taken from the kept sums
    // The index gives the matched orders in book order; without it (or
    // when it cannot tell) the book is walked.
    std::vector<PyObject*> matched_orders;
    std::vector<std::size_t> places;
    const std::function<bool(PyObject*)> matches_id = [&](PyObject* id) { return matches.order_id(id); };
    OrderRiskSums::Totals totals;
    // The order figures from the kept sums in `totals`.
    auto take_sums = [&] {
        // Set so that the repeat counts below are not recomputed from open_keys and close_keys,
        // which stay empty on this route.
        summed = true;
        n.order_count = totals.order_count;
        n.cancel_count = totals.cancel_count;
        has_volume = totals.has_volume;
        open_volume = totals.open_volume;
        n.repeat_open = totals.repeat_open;
        n.repeat_close = totals.repeat_close;
    };
    // A read of the session's threads takes up the kept sums from the
    // orders its writers stored or changed since.
    const bool kept = books.index != nullptr && books.sums != nullptr && books.writers_only &&
                      PyUnicode_CheckExact(instrument_id) &&
                      books.sums->totals_since(instrument_id, *books.index, orders, matches_id, totals);
    if (kept) {
        take_sums();
    } else if (books.index != nullptr &&
               books.index->orders_of_instruments(orders, matches_id, matched_orders, books.writers_only, &places)) {
        // When the sums cannot be kept, totals returns false before anything is copied into n, so
        // the count below starts from zero.
        if (books.sums != nullptr && PyUnicode_CheckExact(instrument_id) &&
            books.sums->totals(instrument_id, matched_orders, totals)) {
            // Records where the matched orders sit in the index, which totals_since needs to
            // answer a later call from the journal alone; it must follow a successful totals.
            books.sums->placed(instrument_id, *books.index, places);
            take_sums();
        } else {
            for (PyObject* order : matched_orders) count(order);
        }
    } else {
        for (py::handle held : walks::dict_values(orders)) {
            PyObject* order = held.ptr();
            // Without the index each order's InstrumentID is read and matched, and the Matcher's
            // cache spares repeated text searches.
            if (matches.order(order)) count(order);
        }
    }

    if (PyDict_GET_SIZE(trades) > 0 && books.sums != nullptr && !matches.by_underlying() &&
        PyUnicode_CheckExact(instrument_id)) {
        // The kept count matches trades by equal InstrumentID, so options counted by their
        // underlying take the walk below. The journal is passed only for a writers_only read.
        n.self_trade_count = books.sums->self_trades(instrument_id, trades, rules.czce_ids_must_read,
                                                     books.writers_only ? books.trade_stores : nullptr);
    } else if (PyDict_GET_SIZE(trades) > 0) {
        std::vector<PyObject*> matched;
        std::vector<py::object> held;  // the trades matched: counting can run Python code that edits the book
        for (py::handle trade : walks::dict_values(trades)) {
            if (!matches.trade(trade.ptr())) continue;
            matched.push_back(trade.ptr());
            held.push_back(py::reinterpret_borrow<py::object>(trade));
        }
        n.self_trade_count = self_trades(matched, rules.czce_ids_must_read);
    }
    // An order ended with volume left counts twice: 3 orders, 2 of them ended so, give 5.
    n.order_exe = n.order_count + n.cancel_count;
    if (!summed) {
        n.repeat_open = repeats(open_keys);
        n.repeat_close = repeats(close_keys);
    }
    n.repeat = n.repeat_open + n.repeat_close;

    // No orders gives 0, so nothing is divided by zero. With fills, an order_exe of 5 over 2
    // finished orders that traded gives 5 / 2 - 1 = 1.5; without them the exchange decides.
    py::object otr;
    if (n.order_count == 0)
        otr = py::int_(0);
    else if (has_volume > 0)
        otr = py::float_(static_cast<double>(n.order_exe) / static_cast<double>(has_volume) - 1.0);
    else
        otr = otr_without_fills(exchange.ptr(), instrument_id, n.order_exe, rules);
    return risk_stats(n, open_volume, otr, rules.open_and_close);
}

namespace {

// release gives up the dict's reference to the method wrapper, so it is not dropped when the
// temporary ends.
PyObject* order_risk_of(TraderSession& st, methods::Args a) { return order_risk(st, a[0]).release().ptr(); }

constexpr methods::Row kOrderRiskRows[] = {
    {"get_order_risk",
     methods::method<order_risk_of>,
     {methods::opt("InstrumentID", "")},
     "The instrument's order statistics: cancel_count, open_volume, order_count, self_trade_count, "
     "order_exe, otr, repeat, repeat_open, repeat_close."},
};

}  // namespace

extern const methods::Table order_risk_methods{kOrderRiskRows};

}  // namespace fxlink::trader::orders
