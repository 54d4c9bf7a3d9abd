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
#include "trader/orders/order_risk_values.h"
#include "trader/responses/book_records.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

using responses::field_or_null;

py::object value_of(PyObject* record, PyObject* key) {
    PyObject* value = field_or_null(record, key);
    return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
}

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
        if (id == nullptr) return false;
        return order_id(id);
    }

    // Whether the orders on `id` count.
    bool order_id(PyObject* id) const {
        // A book holds the orders of few instruments: each id's answer is
        // worked out once per call.
        if (PyUnicode_CheckExact(id)) {
            PyObject* known = PyDict_GetItemWithError(known_.ptr(), id);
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
        return option_ ? same_underlying(id) : values::equals(id, requested_);
    }

private:
    bool order_id_matches(PyObject* id) const {
        if (option_) return same_underlying(id);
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

    PyObject* table_;
    PyObject* requested_;
    bool option_;
    bool legs_;
    py::object underlying_;
    py::dict known_;  // InstrumentID (a str) -> whether its orders count
};

py::object sum_of(const py::object& a, const py::object& b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
    if (sum == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

// len(items) - len(set(items)): how many items repeat an earlier one.
long long repeats(const py::list& items) {
    PyObject* distinct = PySet_New(items.ptr());
    if (distinct == nullptr) throw py::error_already_set();
    const Py_ssize_t n = PySet_GET_SIZE(distinct);
    Py_DECREF(distinct);
    return static_cast<long long>(py::len(items)) - static_cast<long long>(n);
}

// A CZCE trade number: the TradeID read as a whole number, blanks around it
// ignored; none when it does not read as one (it then pairs with nothing),
// unless `must_read`.
py::object trade_number(PyObject* trade_id, bool must_read) {
    if (trade_id == nullptr) {
        if (!must_read) return py::none();
        PyErr_SetObject(PyExc_KeyError, keys::TradeID);
        throw py::error_already_set();
    }
    PyObject* number = PyNumber_Long(trade_id);
    if (number == nullptr) {
        if (must_read || (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)))
            throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(number);
}

// |a - b| == 1 for two trade numbers.
bool adjacent(const py::object& a, const py::object& b) {
    if (a.is_none() || b.is_none()) return false;
    PyObject* diff = PyNumber_Subtract(a.ptr(), b.ptr());
    if (diff == nullptr) throw py::error_already_set();
    PyObject* size = PyNumber_Absolute(diff);
    Py_DECREF(diff);
    if (size == nullptr) throw py::error_already_set();
    py::int_ one(1);
    const bool result = values::equals(size, one.ptr());
    Py_DECREF(size);
    return result;
}

// Self-trades among the matched trades: on CZCE, neighbours in book order
// whose numbers differ by one and whose directions differ; elsewhere, a
// (TradeID, ExchangeID) pair reported more than once.
long long self_trades(const std::vector<PyObject*>& trades, bool czce_ids_must_read) {
    py::list pairs;
    std::vector<std::pair<py::object, py::object>> czce;  // (number, Direction)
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
    if (shfe_or_ine) return py::float_(static_cast<double>(order_exe) / 1.0 - 1.0);
    if (values::is_text(exchange, "CFFEX")) return py::int_(1);
    return py::int_(3);  // DCE, CZCE, GFEX, and exchanges not listed
}

// One order's part of the figures, as read from its record.
struct OrderPart {
    py::object status;  // empty when the record lacks it
    py::object traded;  // VolumeTraded, None when missing
    py::object offset;  // CombOffsetFlag, None when missing
    py::object key;     // (Direction, CombOffsetFlag, VolumeTotalOriginal, LimitPrice)
};

OrderPart order_part(PyObject* record) {
    OrderPart p;
    PyObject* status = field_or_null(record, keys::OrderStatus);
    if (status != nullptr) p.status = py::reinterpret_borrow<py::object>(status);
    p.traded = value_of(record, keys::VolumeTraded);
    p.offset = value_of(record, keys::CombOffsetFlag);
    p.key = py::make_tuple(value_of(record, keys::Direction), p.offset, value_of(record, keys::VolumeTotalOriginal),
                           value_of(record, keys::LimitPrice));
    return p;
}

// counts[key] += step, the key dropped at 0.
void step_count(PyObject* counts, PyObject* key, long long step) {
    PyObject* held = PyDict_GetItemWithError(counts, key);
    if (held == nullptr && PyErr_Occurred()) throw py::error_already_set();
    const long long now = (held == nullptr ? 0 : PyLong_AsLongLong(held)) + step;
    if (now == 0) {
        if (PyDict_DelItem(counts, key) < 0) throw py::error_already_set();
        return;
    }
    py::int_ value(now);
    if (PyDict_SetItem(counts, key, value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

struct OrderRiskSums::Sums {
    // The trades as the last self-trade count read them.
    struct Trades {
        bool valid = false, must_read = false;
        dicts::GrownBook listed;
        py::set pairs;  // (TradeID, ExchangeID) of the matched trades off CZCE
        long long pairs_total = 0, czce_count = 0;
        bool has_last_czce = false;
        py::object last_number, last_direction;  // the last matched CZCE trade

        // The counts (the listing kept).
        void clear_counts() {
            valid = has_last_czce = false;
            PySet_Clear(pairs.ptr());
            pairs_total = czce_count = 0;
            last_number = last_direction = py::object();
        }

        void clear() {
            clear_counts();
            listed.clear();
        }
    };
    Trades trades;

    struct Entry {
        py::object record;  // held, so that its address names it
        std::uint64_t version = 0;
        bool cancel = false, has_volume = false, opening = false;
        py::object traded, key;
        std::uint64_t pass = 0;
    };
    std::unordered_map<PyObject*, Entry> entries;
    // The records the last call matched, in its order, and their entries
    // (elements of `entries` keep their place until erased).
    std::vector<PyObject*> last_matched;
    std::vector<Entry*> last_entries;
    std::uint64_t pass = 0;
    // The index's place of each matched record, and the index's journal
    // mark they hold at (totals_since()); valid while `placed`.
    bool placed = false;
    snapshots::JournalMark mark;
    std::unordered_map<std::size_t, PyObject*> at_place;
    long long cancel_count = 0, has_volume = 0, open_total = 0, close_total = 0;
    py::object open_volume = py::int_(0);
    py::dict open_keys, close_keys;  // repeat key -> how many orders have it

    void clear() {
        entries.clear();
        last_matched.clear();
        last_entries.clear();
        placed = false;
        at_place.clear();
        cancel_count = has_volume = open_total = close_total = 0;
        open_volume = py::int_(0);
        PyDict_Clear(open_keys.ptr());
        PyDict_Clear(close_keys.ptr());
    }

    void add(const Entry& e, long long step) {
        cancel_count += e.cancel ? step : 0;
        has_volume += e.has_volume ? step : 0;
        if (e.opening) {
            PyObject* sum = step > 0 ? PyNumber_Add(open_volume.ptr(), e.traded.ptr())
                                     : PyNumber_Subtract(open_volume.ptr(), e.traded.ptr());
            if (sum == nullptr) throw py::error_already_set();
            open_volume = py::reinterpret_steal<py::object>(sum);
        }
        step_count((e.opening ? open_keys : close_keys).ptr(), e.key.ptr(), step);
        (e.opening ? open_total : close_total) += step;
    }
};

OrderRiskSums::OrderRiskSums() = default;
OrderRiskSums::~OrderRiskSums() = default;

OrderRiskSums::Sums& OrderRiskSums::sums_of(PyObject* requested) {
    PyObject* slot = PyDict_GetItemWithError(slot_of_.ptr(), requested);
    if (slot != nullptr) return *sums_[static_cast<std::size_t>(PyLong_AsSsize_t(slot))];
    if (PyErr_Occurred()) throw py::error_already_set();
    py::int_ number(sums_.size());
    if (PyDict_SetItem(slot_of_.ptr(), requested, number.ptr()) < 0) throw py::error_already_set();
    sums_.push_back(std::make_unique<Sums>());
    return *sums_.back();
}

bool OrderRiskSums::totals(PyObject* requested, const std::vector<PyObject*>& matched, Totals& out) {
    Sums& s = sums_of(requested);
    s.placed = false;
    s.at_place.clear();
    const std::uint64_t pass = ++s.pass;
    std::vector<Sums::Entry*> now_entries;
    now_entries.reserve(matched.size());
    std::size_t marked = 0;  // entries of this pass
    // The order's part, read again from its record.
    auto read_part = [&](PyObject* record, std::uint64_t version, Sums::Entry& e) {
        OrderPart p = order_part(record);
        if (!PyLong_CheckExact(p.traded.ptr())) return false;
        e.record = py::reinterpret_borrow<py::object>(record);
        e.version = version;
        e.cancel = ended_with_volume_left(p.status.ptr());
        e.has_volume = is_finished_status(p.status.ptr()) && values::truthy(p.traded);
        e.opening = is_code(p.offset.ptr(), '0');
        e.traded = p.traded;
        e.key = p.key;
        e.pass = pass;
        return true;
    };
    try {
        // The records in the last call's places: their entries at hand.
        std::size_t same = 0;
        const std::size_t last = std::min(matched.size(), s.last_matched.size());
        while (same < last && matched[same] == s.last_matched[same]) ++same;
        for (std::size_t i = 0; i < same; ++i) {
            Sums::Entry& e = *s.last_entries[i];
            const std::uint64_t version = dicts::version_of(matched[i]);
            if (version == 0 || e.version != version) {
                Sums::Entry fresh;
                if (!read_part(matched[i], version, fresh)) {
                    s.clear();
                    return false;
                }
                s.add(e, -1);
                e = std::move(fresh);
                s.add(e, 1);
            }
            e.pass = pass;
            now_entries.push_back(&e);
        }
        marked = same;
        for (std::size_t i = same; i < matched.size(); ++i) {
            PyObject* record = matched[i];
            const std::uint64_t version = dicts::version_of(record);
            auto found = s.entries.find(record);
            if (found != s.entries.end() && found->second.pass == pass) {
                s.clear();  // one record filed under two keys counts twice: counted one by one
                return false;
            }
            if (found != s.entries.end() && version != 0 && found->second.version == version) {
                found->second.pass = pass;
                now_entries.push_back(&found->second);
                ++marked;
                continue;
            }
            Sums::Entry e;
            if (!read_part(record, version, e)) {
                s.clear();
                return false;
            }
            if (found != s.entries.end()) {
                s.add(found->second, -1);
                found->second = std::move(e);
                s.add(found->second, 1);
                now_entries.push_back(&found->second);
            } else {
                auto placed = s.entries.emplace(record, std::move(e)).first;
                s.add(placed->second, 1);
                now_entries.push_back(&placed->second);
            }
            ++marked;
        }
        // Entries of orders no longer matched are taken out; when every
        // entry is of this pass there are none.
        if (marked != s.entries.size()) {
            for (auto it = s.entries.begin(); it != s.entries.end();) {
                if (it->second.pass == pass) {
                    ++it;
                    continue;
                }
                s.add(it->second, -1);
                it = s.entries.erase(it);
            }
        }
        s.last_matched = matched;
        s.last_entries = std::move(now_entries);
    } catch (...) {
        s.clear();
        throw;
    }
    out.order_count = static_cast<long long>(matched.size());
    out.cancel_count = s.cancel_count;
    out.has_volume = s.has_volume;
    out.open_volume = s.open_volume;
    out.repeat_open = s.open_total - static_cast<long long>(PyDict_GET_SIZE(s.open_keys.ptr()));
    out.repeat_close = s.close_total - static_cast<long long>(PyDict_GET_SIZE(s.close_keys.ptr()));
    return true;
}

void OrderRiskSums::placed(PyObject* requested, const OrderBookIndex& index, const std::vector<std::size_t>& places) {
    Sums& s = sums_of(requested);
    s.at_place.clear();
    for (std::size_t i = 0; i < places.size() && i < s.last_matched.size(); ++i)
        s.at_place.emplace(places[i], s.last_matched[i]);
    s.placed = places.size() == s.last_matched.size() && s.at_place.size() == places.size();
    s.mark = index.mark();
}

bool OrderRiskSums::totals_since(PyObject* requested, OrderBookIndex& index, PyObject* book,
                                 const std::function<bool(PyObject*)>& matches, Totals& out) {
    Sums& s = sums_of(requested);
    if (!s.placed || !index.ready(book, true)) return false;
    std::vector<std::size_t> places;
    if (!index.told_since(book, s.mark, places)) return false;
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    // The places' entries change below: the last full pass's list no longer holds.
    s.last_matched.clear();
    s.last_entries.clear();
    try {
        for (std::size_t place : places) {
            PyObject* record = index.record_at(place);
            PyObject* id = index.instrument_at(place);
            bool counted = false;
            if (id != nullptr) {
                try {
                    counted = matches(id);
                } catch (py::error_already_set&) {
                    s.clear();
                    return false;  // the walk meets the same error at its place
                }
            }
            auto held = s.at_place.find(place);
            if (held != s.at_place.end() && (held->second != record || !counted)) {
                auto entry = s.entries.find(held->second);
                if (entry != s.entries.end()) {
                    s.add(entry->second, -1);
                    s.entries.erase(entry);
                }
                s.at_place.erase(held);
                held = s.at_place.end();
            }
            if (!counted) continue;
            auto found = s.entries.find(record);
            if (found != s.entries.end() && held == s.at_place.end()) {
                s.clear();  // one record under two keys counts twice: counted one by one
                return false;
            }
            const std::uint64_t version = dicts::version_of(record);
            if (found != s.entries.end() && version != 0 && found->second.version == version) continue;
            Sums::Entry e;
            OrderPart p = order_part(record);
            if (!PyLong_CheckExact(p.traded.ptr())) {
                s.clear();
                return false;
            }
            e.record = py::reinterpret_borrow<py::object>(record);
            e.version = version;
            e.cancel = ended_with_volume_left(p.status.ptr());
            e.has_volume = is_finished_status(p.status.ptr()) && values::truthy(p.traded);
            e.opening = is_code(p.offset.ptr(), '0');
            e.traded = p.traded;
            e.key = p.key;
            if (found != s.entries.end()) {
                s.add(found->second, -1);
                found->second = std::move(e);
                s.add(found->second, 1);
            } else {
                auto put = s.entries.emplace(record, std::move(e)).first;
                s.add(put->second, 1);
                s.at_place.emplace(place, record);
            }
        }
    } catch (...) {
        s.clear();
        throw;
    }
    s.mark = index.mark();
    out.order_count = static_cast<long long>(s.at_place.size());
    out.cancel_count = s.cancel_count;
    out.has_volume = s.has_volume;
    out.open_volume = s.open_volume;
    out.repeat_open = s.open_total - static_cast<long long>(PyDict_GET_SIZE(s.open_keys.ptr()));
    out.repeat_close = s.close_total - static_cast<long long>(PyDict_GET_SIZE(s.close_keys.ptr()));
    return true;
}

long long OrderRiskSums::self_trades(PyObject* requested, PyObject* book, bool czce_ids_must_read,
                                     const dicts::StoreJournal* journal) {
    Sums::Trades& t = sums_of(requested).trades;
    if (!t.valid || t.must_read != czce_ids_must_read) t.clear();
    std::vector<PyObject*> added;
    const std::size_t kept = t.listed.grown(book, added, journal);
    if (kept == 0) t.clear_counts();
    t.valid = false;  // until the trades added are counted
    // The trades read are held: comparing a field can run Python code that edits the book.
    const std::vector<py::object> held = walks::snapshot(added);
    try {
        for (PyObject* trade : added) {
            t.listed.add(trade);
            PyObject* id = field_or_null(trade, keys::InstrumentID);
            if (id == nullptr || !values::equals(id, requested)) continue;
            if (values::is_text(field_or_null(trade, keys::ExchangeID), "CZCE")) {
                py::object number = trade_number(field_or_null(trade, keys::TradeID), czce_ids_must_read);
                py::object direction = value_of(trade, keys::Direction);
                if (t.has_last_czce && adjacent(t.last_number, number) &&
                    !values::equals(t.last_direction.ptr(), direction.ptr()))
                    ++t.czce_count;
                t.last_number = number;
                t.last_direction = direction;
                t.has_last_czce = true;
            } else {
                py::tuple pair = py::make_tuple(value_of(trade, keys::TradeID), value_of(trade, keys::ExchangeID));
                if (PySet_Add(t.pairs.ptr(), pair.ptr()) < 0) throw py::error_already_set();
                ++t.pairs_total;
            }
        }
    } catch (...) {
        t.clear();
        throw;
    }
    t.valid = true;
    t.must_read = czce_ids_must_read;
    return t.pairs_total - static_cast<long long>(PySet_GET_SIZE(t.pairs.ptr())) + t.czce_count;
}

bool names_instrument(PyObject* instrument_id, PyObject* requested) {
    if (!PyUnicode_Check(instrument_id) || !PyUnicode_Check(requested)) return values::equals(instrument_id, requested);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(instrument_id);
    for (Py_ssize_t from = 0; from <= length;) {
        const Py_ssize_t at = PyUnicode_Find(instrument_id, requested, from, length, 1);
        if (at == -2) throw py::error_already_set();
        if (at < 0) return false;
        if (at == 0) return true;
        const Py_UCS4 before = PyUnicode_READ_CHAR(instrument_id, at - 1);
        if (before == ' ' || before == '&') return true;
        from = at + 1;
    }
    return false;
}

py::dict order_risk(TraderSession& st, PyObject* instrument_id, bool writers_only) {
    return order_risk(RiskBooks{st.data_lock, st.OrderDict, st.TradeDict, st.ProductPropertyDict, st.order_index.get(),
                                st.order_risk_sums.get(), writers_only, st.trade_stores.get()},
                      instrument_id, RiskRules{});
}

py::dict order_risk(const RiskBooks& books, PyObject* instrument_id, const RiskRules& rules) {
    locks::HeldLock lock(books.data_lock);
    PyObject* orders = books.orders.ptr();
    PyObject* trades = books.trades.ptr();
    if (PyDict_GET_SIZE(orders) == 0) return risk_stats(RiskCounts{}, py::int_(0), py::int_(0), rules.open_and_close);

    PyObject* instrument = PyDict_GetItemWithError(books.instruments.ptr(), instrument_id);
    if (instrument == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, instrument_id);
        throw py::error_already_set();
    }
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
    // A read of the session's threads takes up the kept sums from the
    // orders its writers stored or changed since.
    const bool kept = books.index != nullptr && books.sums != nullptr && books.writers_only &&
                      PyUnicode_CheckExact(instrument_id) &&
                      books.sums->totals_since(instrument_id, *books.index, orders, matches_id, totals);
    if (kept) {
        summed = true;
        n.order_count = totals.order_count;
        n.cancel_count = totals.cancel_count;
        has_volume = totals.has_volume;
        open_volume = totals.open_volume;
        n.repeat_open = totals.repeat_open;
        n.repeat_close = totals.repeat_close;
    } else if (books.index != nullptr &&
               books.index->orders_of_instruments(orders, matches_id, matched_orders, books.writers_only, &places)) {
        if (books.sums != nullptr && PyUnicode_CheckExact(instrument_id) &&
            books.sums->totals(instrument_id, matched_orders, totals)) {
            books.sums->placed(instrument_id, *books.index, places);
            summed = true;
            n.order_count = totals.order_count;
            n.cancel_count = totals.cancel_count;
            has_volume = totals.has_volume;
            open_volume = totals.open_volume;
            n.repeat_open = totals.repeat_open;
            n.repeat_close = totals.repeat_close;
        } else {
            for (PyObject* order : matched_orders) count(order);
        }
    } else {
        for (py::handle held : walks::dict_values(orders)) {
            PyObject* order = held.ptr();
            if (matches.order(order)) count(order);
        }
    }

    if (PyDict_GET_SIZE(trades) > 0 && books.sums != nullptr && !matches.by_underlying() &&
        PyUnicode_CheckExact(instrument_id)) {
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
    n.order_exe = n.order_count + n.cancel_count;
    if (!summed) {
        n.repeat_open = repeats(open_keys);
        n.repeat_close = repeats(close_keys);
    }
    n.repeat = n.repeat_open + n.repeat_close;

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
