/*
 * Keeps running totals for each requested id, so that a repeated count reads again just what
 * changed. totals() takes the full list of matched orders, compares each record's dict version
 * with the one its figures were read at, and takes the old figures out before adding the new.
 * placed() then ties those records to their places in the order book index, which lets a later
 * totals_since() visit just the places the index's journal tells of. self_trades() works beside
 * them on state of its own. When a count of orders returns false, `out` is untouched and the
 * caller has to count another way.
 */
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
#include "trader/orders/order_risk.h"
#include "trader/orders/order_risk_values.h"
#include "trader/responses/book_records.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::orders {
namespace {

using parts::adjacent;
using parts::order_part;
using parts::OrderPart;
using parts::trade_number;
using parts::value_of;
using responses::field_or_null;

// counts[key] += step, the key dropped at 0.
void step_count(PyObject* counts, PyObject* key, long long step) {
    // The reference is borrowed, and null stands for both a missing key, counted as 0, and a
    // failed lookup, so the error state tells them apart.
    PyObject* held = PyDict_GetItemWithError(counts, key);
    if (held == nullptr && PyErr_Occurred()) throw py::error_already_set();
    const long long now = (held == nullptr ? 0 : PyLong_AsLongLong(held)) + step;
    // report() takes the size of this dict as the number of distinct keys, so a key left behind at
    // 0 would make the repeat figure one too small.
    if (now == 0) {
        if (PyDict_DelItem(counts, key) < 0) throw py::error_already_set();
        return;
    }
    py::int_ value(now);
    if (PyDict_SetItem(counts, key, value.ptr()) < 0) throw py::error_already_set();
}
}  // namespace

// What is kept for one requested id. The order sums and the trade counts are cleared separately:
// clear() below leaves `trades` alone.
struct OrderRiskSums::Sums {
    // The trades as the last self-trade count read them.
    struct Trades {
        // `must_read` is the flag the counts were made with; `valid` is down while trades are
        // being counted, so an interrupted count is not reused.
        bool valid = false, must_read = false;
        dicts::GrownBook listed;
        py::set pairs;  // (TradeID, ExchangeID) of the matched trades off CZCE
        // `pairs_total` includes repeated pairs, which `pairs` holds once; the difference is the
        // number of repeats.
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

    // The figures one order put into the sums. They are kept here because the record may change in
    // place, and taking the order out needs the old values.
    struct Entry {
        py::object record;  // held, so that its address names it
        // Version 0 is treated as unknown: a record that reports it is read again on each visit.
        std::uint64_t version = 0;
        bool cancel = false, has_volume = false, opening = false;
        py::object traded, key;
        std::uint64_t pass = 0;

        // The figures of `record`'s part, read at `version`.
        void take(PyObject* record, std::uint64_t read_at, const OrderPart& p) {
            this->record = py::reinterpret_borrow<py::object>(record);
            version = read_at;
            cancel = ended_with_volume_left(p.status.ptr());
            // Traded volume alone is not enough: the status must pass is_finished_status() too.
            has_volume = is_finished_status(p.status.ptr()) && values::truthy(p.traded);
            opening = is_code(p.offset.ptr(), '0');
            traded = p.traded;
            key = p.key;
        }
    };
    std::unordered_map<PyObject*, Entry> entries;
    // The records the last call matched, in its order, and their entries
    // (elements of `entries` keep their place until erased).
    std::vector<PyObject*> last_matched;
    std::vector<Entry*> last_entries;
    // Goes up by one with each totals() call; an entry with another number was not matched in that
    // call.
    std::uint64_t pass = 0;
    // The index's place of each matched record, and the index's journal
    // mark they hold at (totals_since()); valid while `placed`.
    bool placed = false;
    snapshots::JournalMark mark;
    std::unordered_map<std::size_t, PyObject*> at_place;
    // `open_total` and `close_total` count orders, not volume.
    long long cancel_count = 0, has_volume = 0, open_total = 0, close_total = 0;
    // A Python int, so the sum of volumes cannot overflow.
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

    // Puts an entry in with step 1 and takes it out with step -1, which cancels out just when the
    // entry has not changed in between. A throw can leave some of the sums changed and others not,
    // so the callers clear everything on an exception.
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

    // The totals of `orders` matched orders, as the sums stand.
    void report(long long orders, Totals& out) const {
        out.order_count = orders;
        out.cancel_count = cancel_count;
        out.has_volume = has_volume;
        out.open_volume = open_volume;
        // Orders less distinct keys: five opening orders with keys A, A, A, B and C give 5 - 3 =
        // 2.
        out.repeat_open = open_total - static_cast<long long>(PyDict_GET_SIZE(open_keys.ptr()));
        out.repeat_close = close_total - static_cast<long long>(PyDict_GET_SIZE(close_keys.ptr()));
    }
};

// Both are defined here because Sums is complete only in this file, and deleting it through its
// unique_ptr needs the full type.
OrderRiskSums::OrderRiskSums() = default;
OrderRiskSums::~OrderRiskSums() = default;

// Ids that are equal in Python share one Sums. The dict holds a position in `sums_`: with two
// there already, a new id gets 2. Each Sums is allocated by itself, so a reference to it stays
// good while the vector grows.
OrderRiskSums::Sums& OrderRiskSums::sums_of(PyObject* requested) {
    PyObject* slot = PyDict_GetItemWithError(slot_of_.ptr(), requested);
    if (slot != nullptr) return *sums_[static_cast<std::size_t>(PyLong_AsSsize_t(slot))];
    if (PyErr_Occurred()) throw py::error_already_set();
    py::int_ number(sums_.size());
    if (PyDict_SetItem(slot_of_.ptr(), requested, number.ptr()) < 0) throw py::error_already_set();
    sums_.push_back(std::make_unique<Sums>());
    return *sums_.back();
}

// Returns false after clearing the sums when a traded volume is not a plain int or a record is
// matched twice; the next call then builds them from nothing.
bool OrderRiskSums::totals(PyObject* requested, const std::vector<PyObject*>& matched, Totals& out) {
    Sums& s = sums_of(requested);
    // The places describe an earlier list of matches, so totals_since() must refuse until placed()
    // is called for this one.
    s.placed = false;
    s.at_place.clear();
    const std::uint64_t pass = ++s.pass;
    std::vector<Sums::Entry*> now_entries;
    now_entries.reserve(matched.size());
    std::size_t marked = 0;  // entries of this pass
    // The order's part, read again from its record.
    auto read_part = [&](PyObject* record, std::uint64_t version, Sums::Entry& e) {
        OrderPart p = order_part(record);
        // Floats, None and subclasses of int, bool among them, are refused, which keeps
        // `open_volume` an exact integer sum.
        if (!PyLong_CheckExact(p.traded.ptr())) return false;
        e.take(record, version, p);
        e.pass = pass;
        return true;
    };
    try {
        // The records in the last call's places: their entries at hand.
        std::size_t same = 0;
        // Addresses are compared, not contents. After A, B, C, a list A, B, D shares two places; D
        // goes through the map below, and C is taken out at the end.
        const std::size_t last = std::min(matched.size(), s.last_matched.size());
        while (same < last && matched[same] == s.last_matched[same]) ++same;
        for (std::size_t i = 0; i < same; ++i) {
            Sums::Entry& e = *s.last_entries[i];
            const std::uint64_t version = dicts::version_of(matched[i]);
            if (version == 0 || e.version != version) {
                // Read into a separate entry, because taking out the old figures still needs `e`
                // as it was.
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
            // The same version means the dict has not changed since it was read, so its figures
            // already stand in the sums.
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
            // With five entries and four marked, this walk finds the one left over and subtracts
            // it before erasing it.
            for (auto it = s.entries.begin(); it != s.entries.end();) {
                if (it->second.pass == pass) {
                    ++it;
                    continue;
                }
                s.add(it->second, -1);
                it = s.entries.erase(it);
            }
        }
        // Both lists are stored together and in the same order, as the next call pairs them by
        // position. The entry pointers hold because the walk above erased only entries outside
        // this pass.
        s.last_matched = matched;
        s.last_entries = std::move(now_entries);
    } catch (...) {
        s.clear();
        throw;
    }
    s.report(static_cast<long long>(matched.size()), out);
    return true;
}

// `places[i]` must be the index place of the i-th record given to the last successful totals()
// call. A repeated place is stored once, so 3, 3, 7 leaves two places for three records and
// `placed` stays false.
void OrderRiskSums::placed(PyObject* requested, const OrderBookIndex& index, const std::vector<std::size_t>& places) {
    Sums& s = sums_of(requested);
    s.at_place.clear();
    for (std::size_t i = 0; i < places.size() && i < s.last_matched.size(); ++i)
        s.at_place.emplace(places[i], s.last_matched[i]);
    s.placed = places.size() == s.last_matched.size() && s.at_place.size() == places.size();
    s.mark = index.mark();
}

// Brings the sums up to date from the index's journal, at a cost that follows the places touched
// and not the size of the book. It needs an earlier placed(); any clear() on the way withdraws
// that, and a full totals() has to come first again.
bool OrderRiskSums::totals_since(PyObject* requested, OrderBookIndex& index, PyObject* book,
                                 const std::function<bool(PyObject*)>& matches, Totals& out) {
    Sums& s = sums_of(requested);
    if (!s.placed || !index.ready(book, true)) return false;
    std::vector<std::size_t> places;
    if (!index.told_since(book, s.mark, places)) return false;
    // A place told of twice must be handled once, and unique() drops only neighbours: 5, 2, 5
    // becomes 2, 5.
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
            // The place now has another record, or its order no longer matches, so what it held
            // before is taken out first.
            if (held != s.at_place.end() && (held->second != record || !counted)) {
                auto entry = s.entries.find(held->second);
                if (entry != s.entries.end()) {
                    s.add(entry->second, -1);
                    s.entries.erase(entry);
                }
                s.at_place.erase(held);
                // From here on the place counts as empty, and a matching record is added as a new
                // one.
                held = s.at_place.end();
            }
            if (!counted) continue;
            auto found = s.entries.find(record);
            // The record has an entry, yet this place does not hold it, so another place still
            // does. A record that moved to a lower place ends here too, because its old place
            // comes later in the sorted list.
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
            e.take(record, version, p);
            // An entry found here belongs to this very place, so `at_place` needs no change.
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
    // The mark moves on only after all the told places are counted, so no change is skipped.
    s.mark = index.mark();
    s.report(static_cast<long long>(s.at_place.size()), out);
    return true;
}

// Adds two counts: repeated (TradeID, ExchangeID) pairs off CZCE, and CZCE trades that follow an
// adjacent number with another direction.
long long OrderRiskSums::self_trades(PyObject* requested, PyObject* book, bool czce_ids_must_read,
                                     const dicts::StoreJournal* journal) {
    Sums::Trades& t = sums_of(requested).trades;
    // The flag decides how trade numbers are read, so counts made under the other setting are
    // dropped.
    if (!t.valid || t.must_read != czce_ids_must_read) t.clear();
    std::vector<PyObject*> added;
    const std::size_t kept = t.listed.grown(book, added, journal);
    // With nothing kept from the earlier listing, the old counts would be added to a second time.
    if (kept == 0) t.clear_counts();
    t.valid = false;  // until the trades added are counted
    // The trades read are held: comparing a field can run Python code that edits the book.
    const std::vector<py::object> held = walks::snapshot(added);
    try {
        for (PyObject* trade : added) {
            // Trades of other instruments are listed too, because the listing is compared with the
            // whole book.
            t.listed.add(trade);
            PyObject* id = field_or_null(trade, keys::InstrumentID);
            if (id == nullptr || !values::equals(id, requested)) continue;
            if (values::is_text(field_or_null(trade, keys::ExchangeID), "CZCE")) {
                py::object number = trade_number(field_or_null(trade, keys::TradeID), czce_ids_must_read);
                py::object direction = value_of(trade, keys::Direction);
                // Each CZCE trade is compared with just the matched one before it, in book order,
                // and then takes its place. Three adjacent numbers with alternating directions
                // therefore add 2.
                if (t.has_last_czce && adjacent(t.last_number, number) &&
                    !values::equals(t.last_direction.ptr(), direction.ptr()))
                    ++t.czce_count;
                t.last_number = number;
                t.last_direction = direction;
                t.has_last_czce = true;
            } else {
                // The exchange is part of the pair, so equal TradeIDs on two exchanges are no
                // repeat.
                py::tuple pair = py::make_tuple(value_of(trade, keys::TradeID), value_of(trade, keys::ExchangeID));
                if (PySet_Add(t.pairs.ptr(), pair.ptr()) < 0) throw py::error_already_set();
                ++t.pairs_total;
            }
        }
    } catch (...) {
        // The listing goes as well, so that the next call counts from the first trade again.
        t.clear();
        throw;
    }
    t.valid = true;
    t.must_read = czce_ids_must_read;
    // TradeIDs 7, 7 and 8 on one exchange give 3 - 2 = 1, to which the CZCE count is added.
    return t.pairs_total - static_cast<long long>(PySet_GET_SIZE(t.pairs.ptr())) + t.czce_count;
}

}  // namespace fxlink::trader::orders
