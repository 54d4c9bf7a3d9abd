/*
 * Turns trade and position records into comparable keys and sorts the records by them, with equal
 * keys keeping their input order. ordering_key reads the fields its mode needs, before compares
 * two keys, and fill_order sorts positions rather than records, so callers can keep their own
 * lists. In trade mode a cache can carry keys from one call to the next, tied to the version tag
 * of each record's dict. TradeSequence uses the same key and comparison to tell, as records arrive
 * one at a time, whether they still stand in order.
 */
#include "trader/rates/fill_ordering.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <unordered_map>

#include "foundation/class_registry.h"
#include "foundation/dict_versions.h"
#include "foundation/host.h"
#include "foundation/values.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::rates {
// The ordering keys; named, since TradeKeyCache keeps them.
namespace fill_keys {

// A whole number of any size, or the text of an id that reads as none.
// Numbers sort before texts; texts by code points.
struct WholeOrText {
    bool is_text = false;
    bool negative = false;
    std::string digits;  // magnitude without leading zeros ("" is 0)
    py::object text;
};

// Fields the mode does not read keep their defaults in every key of a sort, so they compare equal
// and decide nothing.
struct Key {
    long priority = 0;
    long long stamp = 0;
    WholeOrText open_date;
    WholeOrText trade_id;
    WholeOrText com_trade_id;
};

}  // namespace fill_keys

namespace {

using fill_keys::Key;
using fill_keys::WholeOrText;

// Works on magnitudes without leading zeros, so the longer text is the larger number: "99" is
// below "100" by length alone. At equal length text order is number order, as for "119" and "120".
int compare_magnitude(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_keys(const WholeOrText& a, const WholeOrText& b) {
    if (a.is_text != b.is_text) return a.is_text ? 1 : -1;
    if (a.is_text) {
        const int c = PyUnicode_Compare(a.text.ptr(), b.text.ptr());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    const int c = compare_magnitude(a.digits, b.digits);
    // Among negatives the larger magnitude is the smaller number: for -5 and -3 the magnitudes
    // compare as 1, which is turned into -1.
    return a.negative ? -c : c;
}

bool ascii_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Expects decimal digits with at most one leading minus and does not check them. "-007" becomes
// negative with digits "7"; "000" becomes the empty text.
WholeOrText from_digits(const std::string& text) {
    WholeOrText w;
    std::size_t start = 0;
    if (!text.empty() && text[0] == '-') {
        w.negative = true;
        start = 1;
    }
    while (start < text.size() && text[start] == '0') ++start;
    w.digits = text.substr(start);
    // Zero must have one form only, or "-0" would sort before "0" instead of equal to it.
    if (w.digits.empty()) w.negative = false;
    return w;
}

// Goes through the decimal text, so a number too large for a C integer keeps its exact value.
WholeOrText from_int(PyObject* number) {
    PyObject* shown = PyObject_Str(number);
    if (shown == nullptr) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(shown);
    return from_digits(held.cast<std::string>());
}

std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// int(value) as Python reads it (texts in decimal, blanks around allowed).
WholeOrText as_whole(PyObject* value) {
    if (PyUnicode_Check(value)) {
        const std::string s = utf8(value);
        // Plain digits need no Python int. Other texts, such as signed ones or digits outside
        // ASCII, go to Python's own reading below, which also truncates a float and raises for
        // what it cannot read.
        if (ascii_digits(s)) return from_digits(s);
    }
    PyObject* number = PyNumber_Long(value);
    if (number == nullptr) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(number);
    return from_int(number);
}

// An id text of blanks and ASCII digits only, with at least one digit, as
// the number it reads as once its blanks are removed; false for any other.
bool blank_padded_digits(PyObject* text, WholeOrText& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();  // the full reading below meets the same text again
        return false;
    }
    std::string digits;
    bool any = false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        const char ch = data[i];
        // Blanks are skipped wherever they stand, not just at the ends, to agree with the full
        // reading, which removes them all: " 0 12 3" gives "123" both ways.
        if (ch == ' ') continue;
        if (ch < '0' || ch > '9') return false;
        any = true;
        if (ch == '0' && digits.empty()) continue;  // leading zeros
        digits.push_back(ch);
    }
    // Kept apart from the digits because "00" leaves them empty and is still the number 0, while a
    // text of blanks alone is no number.
    if (!any) return false;
    out = WholeOrText{};
    out.digits = std::move(digits);
    return true;
}

// A TradeID or ComTradeID: every blank removed, read as a whole number; one
// that reads as none sorts after the numbers by that text (or raises, by rule).
WholeOrText id_key(PyObject* value, const OrderingRules& rules) {
    if (PyLong_Check(value)) return from_int(value);
    // The usual id, right-aligned digits: read without making the stripped text.
    WholeOrText quick;
    if (PyUnicode_Check(value) && blank_padded_digits(value, quick)) return quick;
    py::object stripped;
    if (PyUnicode_Check(value)) {
        PyObject* s = PyUnicode_Replace(value, py::str(" ").ptr(), py::str("").ptr(), -1);
        if (s == nullptr) throw py::error_already_set();
        stripped = py::reinterpret_steal<py::object>(s);
    } else if (rules.non_numeric_ids_last) {
        // The value is read by its shown text under this rule: the float 12.0 becomes "12.0",
        // which int() refuses, so it sorts as text after the numbers. Without the rule the same
        // float is read directly as 12.
        PyObject* s = PyObject_Str(value);
        if (s == nullptr) throw py::error_already_set();
        py::object shown = py::reinterpret_steal<py::object>(s);
        s = PyUnicode_Replace(shown.ptr(), py::str(" ").ptr(), py::str("").ptr(), -1);
        if (s == nullptr) throw py::error_already_set();
        stripped = py::reinterpret_steal<py::object>(s);
    } else {
        return as_whole(value);
    }
    try {
        return as_whole(stripped.ptr());
    } catch (py::error_already_set& e) {
        // Only a ValueError means that the text is no number. Other errors pass on under either
        // rule.
        if (!rules.non_numeric_ids_last || !e.matches(PyExc_ValueError)) throw;
    }
    WholeOrText w;
    w.is_text = true;
    w.text = stripped;
    return w;
}

// The text of a TradeDate or TradeTime.
py::object date_text(const py::object& value, const OrderingRules& rules) {
    if (PyUnicode_Check(value.ptr())) return value;
    // An int 20240105 becomes "20240105" and reads as a date. A float 20240105.0 is let through
    // too, but its text keeps the ".0", which the date format then refuses.
    if (rules.numbers_as_text && (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) return py::str(value);
    PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.100s\") to str", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

bool leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be within 1 to 12, since it indexes the table.
long days_in(long year, long month) {
    static const long days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Needs count ASCII digits from at onwards; neither the characters nor the length is checked here.
long digits_at(const std::string& s, std::size_t at, std::size_t count) {
    long v = 0;
    for (std::size_t i = at; i < at + count; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Packs the parts as decimal digits, so comparing stamps compares times: 2024-01-05 09:30:15
// becomes 20240105093015. The difference of two stamps is not a duration. The cast on the first
// factor makes the whole chain 64-bit, which it needs where long has 32 bits.
long long stamp(long y, long mo, long d, long h, long mi, long s) {
    return ((((static_cast<long long>(y) * 100 + mo) * 100 + d) * 100 + h) * 100 + mi) * 100 + s;
}

// The common "YYYYMMDD" and "HH:MM:SS" forms, valid as dates and times; -1
// for anything else, which Python's strptime then reads (or refuses).
long long canonical_stamp(const std::string& date, const std::string& time) {
    if (date.size() != 8 || !ascii_digits(date) || time.size() != 8 || time[2] != ':' || time[5] != ':') return -1;
    if (!ascii_digits(time.substr(0, 2)) || !ascii_digits(time.substr(3, 2)) || !ascii_digits(time.substr(6, 2)))
        return -1;
    const long y = digits_at(date, 0, 4), mo = digits_at(date, 4, 2), d = digits_at(date, 6, 2);
    const long h = digits_at(time, 0, 2), mi = digits_at(time, 3, 2), s = digits_at(time, 6, 2);
    // The order of the tests matters: the month's range is settled before days_in uses it as an
    // index. Year 0 is turned away because Python's dates begin with year 1.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo) || h > 23 || mi > 59 || s > 59) return -1;
    return stamp(y, mo, d, h, mi, s);
}

// TradeDate, one blank and TradeTime ("00:00:00" when empty or None) read
// with "%Y%m%d %H:%M:%S".
long long trade_stamp(PyObject* trade, const OrderingRules& rules) {
    py::object date = date_text(values::item(trade, keys::TradeDate), rules);
    py::object time_value = values::item(trade, keys::TradeTime);
    py::object time =
        time_value.is_none() || (PyUnicode_Check(time_value.ptr()) && PyUnicode_GET_LENGTH(time_value.ptr()) == 0)
            ? py::str("00:00:00")
            : date_text(time_value, rules);
    const long long fast = canonical_stamp(utf8(date.ptr()), utf8(time.ptr()));
    // Valid stamps are positive, since the year is at least 1, so -1 cannot be mistaken for one.
    if (fast >= 0) return fast;
    py::object joined = date + py::str(" ") + time;
    // Both ways end in the same packing, so their stamps compare with each other: "9:30:15" has
    // seven characters, misses the quick form, and still gives the stamp of "09:30:15".
    py::object parsed = host().datetime.attr("strptime")(joined, "%Y%m%d %H:%M:%S");
    auto part = [&](const char* name) { return parsed.attr(name).cast<long>(); };
    return stamp(part("year"), part("month"), part("day"), part("hour"), part("minute"), part("second"));
}

[[noreturn]] void unpack_error(Py_ssize_t got) {
    if (got < 2)
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
    else
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
}

// text.split(separator) into exactly two parts.
std::pair<py::object, py::object> split_in_two(PyObject* text, const char* separator) {
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "CombInstrumentID must be str, not %.100s", Py_TYPE(text)->tp_name);
        throw py::error_already_set();
    }
    PyObject* parts = PyUnicode_Split(text, py::str(separator).ptr(), -1);
    if (parts == nullptr) throw py::error_already_set();
    py::list held = py::reinterpret_steal<py::list>(parts);
    // The separator must occur exactly once. "SPC a&b" splits at its blank into "SPC" and "a&b"; a
    // second blank gives three parts and raises ValueError.
    if (PyList_GET_SIZE(parts) != 2) unpack_error(PyList_GET_SIZE(parts));
    return {held[0], held[1]};
}

long type_priority(const py::object& type, const py::object& first, const py::object& second) {
    struct Row {
        const char* type;
        long priority;
    };
    static const Row rows[] = {{"SPC", -3}, {"OPL", -4}, {"BLS", -5}, {"PRT", -6},
                               {"STD", -7}, {"STG", -8}, {"BES", -9}, {"BFO", -10}};
    // Lower numbers sort first, so BFO (-10) leads and SP comes last of the known types, with -1
    // when both legs are the same and -2 when they differ. An unknown type gets 100 and follows
    // them all.
    if (values::equals(type.ptr(), py::str("SP").ptr())) return values::equals(first.ptr(), second.ptr()) ? -1 : -2;
    for (const Row& row : rows)
        if (values::equals(type.ptr(), py::str(row.type).ptr())) return row.priority;
    return 100;
}

long combination_priority(PyObject* detail, const ExchangeLookup& exchange_of) {
    py::object combination = values::item(detail, keys::CombInstrumentID);
    auto [type, leg_text] = split_in_two(combination.ptr(), " ");
    auto [first, second] = split_in_two(leg_text.ptr(), "&");
    // The second leg alone decides the exchange. The id is split and the leg looked up before the
    // exchange is known, so a malformed id or an unlisted leg raises on other exchanges too.
    py::object exchange = exchange_of(second.ptr());
    if (!values::equals(exchange.ptr(), keys::DCE) && !values::equals(exchange.ptr(), keys::GFEX)) return 100;
    return type_priority(type, first, second);
}

// Calls exchange_of only in combination mode with the priority rule on, so trade mode can be given
// an empty one. The order of the reads decides which error is raised when several fields are bad.
Key ordering_key(PyObject* record, OrderingMode mode, const OrderingRules& rules, const ExchangeLookup& exchange_of) {
    Key k;
    switch (mode) {
        case OrderingMode::Trade:
            k.stamp = trade_stamp(record, rules);
            k.trade_id = id_key(values::item(record, keys::TradeID).ptr(), rules);
            break;
        case OrderingMode::Position:
            k.open_date = as_whole(values::item(record, keys::OpenDate).ptr());
            k.trade_id = id_key(values::item(record, keys::TradeID).ptr(), rules);
            break;
        case OrderingMode::Combination:
            if (rules.combination_priority) k.priority = combination_priority(record, exchange_of);
            k.open_date = as_whole(values::item(record, keys::OpenDate).ptr());
            k.com_trade_id = id_key(values::item(record, keys::ComTradeID).ptr(), rules);
            k.trade_id = id_key(values::item(record, keys::TradeID).ptr(), rules);
            break;
    }
    return k;
}

// Must be a strict ordering, false for equal keys, as the sort requires. At one stamp, trade 9
// comes before trade 10 because ids compare as numbers.
bool before(const Key& a, const Key& b, OrderingMode mode) {
    if (mode == OrderingMode::Trade) {
        if (a.stamp != b.stamp) return a.stamp < b.stamp;
        return compare_keys(a.trade_id, b.trade_id) < 0;
    }
    if (a.priority != b.priority) return a.priority < b.priority;
    if (const int c = compare_keys(a.open_date, b.open_date)) return c < 0;
    // TradeID ranks above ComTradeID here, although ordering_key reads them the other way round.
    if (const int c = compare_keys(a.trade_id, b.trade_id)) return c < 0;
    return mode == OrderingMode::Combination && compare_keys(a.com_trade_id, b.com_trade_id) < 0;
}

}  // namespace

struct TradeKeyCache::State {
    struct Entry {
        py::object record;  // held, so that its address names it
        std::uint64_t version = 0;
        Key key;
    };
    std::unordered_map<PyObject*, Entry> entries;
    // The rules under which every kept key was made; a key read under other rules may differ.
    OrderingRules rules;
    // Set while keys are being read. Reading can run Python code that sorts again with this cache,
    // and that inner call must not alter the entries in use.
    bool busy = false;
    std::size_t prune_at = kFirstPrune;

    static constexpr std::size_t kFirstPrune = 256;

    // Every rule that can change a trade key has to be compared here, or keys made under one
    // setting would be used under another.
    bool fits(const OrderingRules& r) const {
        return r.combination_priority == rules.combination_priority &&
               r.non_numeric_ids_last == rules.non_numeric_ids_last && r.numbers_as_text == rules.numbers_as_text;
    }
};

namespace {

// A field value that cannot change while the record's dict is unchanged.
bool fixed_value(PyObject* record, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(record, key);
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    // The version tag changes when the dict does, not when a value inside it does. Exact types are
    // required because a subclass can define its own conversion, whose result may vary while the
    // dict stays the same.
    return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value);
}

// The trade key of `record`, from the cache while its dict is unchanged.
Key cached_trade_key(TradeKeyCache::State& cache, PyObject* record, const OrderingRules& rules) {
    const std::uint64_t version = dicts::version_of(record);
    // A zero version cannot vouch for the record, so its key is neither looked up nor stored, just
    // read anew on each call.
    if (version != 0) {
        auto found = cache.entries.find(record);
        if (found != cache.entries.end() && found->second.version == version) return found->second.key;
    }
    Key key = ordering_key(record, OrderingMode::Trade, rules, {});
    // Reading the key may have run Python code that changed the record.
    if (version != 0 && dicts::version_of(record) == version && fixed_value(record, keys::TradeDate) &&
        fixed_value(record, keys::TradeTime) && fixed_value(record, keys::TradeID)) {
        TradeKeyCache::State::Entry& e = cache.entries[record];
        e.record = py::reinterpret_borrow<py::object>(record);
        e.version = version;
        e.key = key;
    }
    return key;
}

// Drops the records only the cache holds once it has grown past its mark;
// their references go to `dropped`, released by the caller after the cache
// is free again (a record's values may run code as they are freed).
void prune(TradeKeyCache::State& cache, std::vector<py::object>& dropped) {
    if (cache.entries.size() <= cache.prune_at) return;
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
        // A count of 1 is the cache's own reference, so nothing else can present this record
        // again.
        if (Py_REFCNT(it->second.record.ptr()) == 1) {
            dropped.push_back(std::move(it->second.record));
            it = cache.entries.erase(it);
        } else {
            ++it;
        }
    }
    // Doubling spaces the scans out as the cache grows: if 157 of 257 entries remain, the next
    // scan waits until there are more than 314. The mark never falls below the first one.
    cache.prune_at = std::max(TradeKeyCache::State::kFirstPrune, 2 * cache.entries.size());
}

}  // namespace

struct TradeSequence::Last {
    Key key;
    Key highest;  // the highest key before the last one
    bool any_before = false;
};

TradeSequence::TradeSequence() = default;
// The special members are defined here because destroying the owned Last needs its complete type.
TradeSequence::~TradeSequence() = default;
TradeSequence::TradeSequence(TradeSequence&&) noexcept = default;
TradeSequence& TradeSequence::operator=(TradeSequence&&) noexcept = default;

// Takes records in arrival order, comparing each with the one before and with the highest before
// it. For stamps 1, 3, 2, 4: the 2 ends in_order_ for good and clears last_at_end_, as the highest
// is then 3; the 4 sets last_at_end_ again. Equal keys count as in order. The key is read first,
// so a record that fails to read changes nothing.
void TradeSequence::take(PyObject* record, const OrderingRules& rules) {
    Key key = ordering_key(record, OrderingMode::Trade, rules, {});
    if (last_ == nullptr) {
        last_ = std::make_unique<Last>();
        last_->key = std::move(key);
        return;
    }
    Last& l = *last_;
    if (before(key, l.key, OrderingMode::Trade)) in_order_ = false;
    // The previous key may be moved away here, so the comparison with it has to come earlier; it
    // is replaced at the end.
    if (!l.any_before || before(l.highest, l.key, OrderingMode::Trade)) l.highest = std::move(l.key);
    l.any_before = true;
    last_at_end_ = !before(key, l.highest, OrderingMode::Trade);
    l.key = std::move(key);
}

TradeKeyCache::TradeKeyCache() : state(std::make_unique<State>()) {}
TradeKeyCache::~TradeKeyCache() = default;

OrderingMode ordering_mode(PyObject* trade_or_pos) {
    if (values::equals(trade_or_pos, keys::trade)) return OrderingMode::Trade;
    if (values::equals(trade_or_pos, keys::pos)) return OrderingMode::Position;
    // Any other value selects the combination order; no error is raised for an unknown one.
    return OrderingMode::Combination;
}

// Returns positions into records: stamps 3, 1, 2 give {1, 2, 0}. The caller must keep the records
// alive throughout, since only bare pointers are held and reading keys can run Python code.
std::vector<std::size_t> fill_order(const std::vector<PyObject*>& records, OrderingMode mode,
                                    const OrderingRules& rules, const ExchangeLookup& exchange_of,
                                    TradeKeyCache* cache) {
    std::vector<Key> keyed;
    keyed.reserve(records.size());
    TradeKeyCache::State* kept = cache != nullptr ? cache->state.get() : nullptr;
    // When the cache is busy or holds keys of other rules, the keys are read directly and the
    // cache is left as it is. An empty cache takes on whatever rules come.
    if (kept != nullptr && mode == OrderingMode::Trade && !kept->busy && (kept->entries.empty() || kept->fits(rules))) {
        std::vector<py::object> dropped;
        kept->rules = rules;
        kept->busy = true;
        try {
            for (PyObject* record : records) keyed.push_back(cached_trade_key(*kept, record, rules));
            prune(*kept, dropped);
        } catch (...) {
            // The flag must be reset on failure too, or later calls would pass the cache by.
            kept->busy = false;
            throw;
        }
        kept->busy = false;
    } else {
        for (PyObject* record : records) keyed.push_back(ordering_key(record, mode, rules, exchange_of));
    }
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), 0);
    // Comparing uses only the keys already read, so no record field is read during the sort.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return before(keyed[a], keyed[b], mode); });
    return order;
}

py::list ordered_records(py::handle data_list, OrderingMode mode, const OrderingRules& rules,
                         const ExchangeLookup& exchange_of) {
    // A list of our own: reading a key can run Python code, and the caller's
    // list may change meanwhile (another thread, say); ours holds the records.
    py::object items;
    {
        py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(data_list.ptr()));
        if (!iterator) {
            // Only the failure to get an iterator is reworded; an error raised while iterating
            // passes on unchanged.
            if (PyErr_ExceptionMatches(PyExc_TypeError))
                PyErr_SetString(PyExc_TypeError, "data_list must be a sequence of records");
            throw py::error_already_set();
        }
        items = py::reinterpret_steal<py::object>(PySequence_List(iterator.ptr()));
    }
    if (!items) throw py::error_already_set();
    PyObject* own = items.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(own);
    std::vector<PyObject*> records(PySequence_Fast_ITEMS(own), PySequence_Fast_ITEMS(own) + n);
    const std::vector<std::size_t> order = fill_order(records, mode, rules, exchange_of);
    py::list sorted(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PyList_SET_ITEM takes over a reference, so each record needs a new one; the private list
        // still releases its own.
        PyList_SET_ITEM(sorted.ptr(), i, Py_NewRef(records[order[static_cast<std::size_t>(i)]]));
    }
    return sorted;
}

namespace {

py::list sort_records(py::handle self, py::handle data_list, py::handle trade_or_pos) {
    TraderSession* st = session_of(self.ptr());
    if (st == nullptr) throw py::error_already_set();
    // Holding a reference keeps the table alive even if the session's attribute is replaced while
    // keys are read.
    py::object table = st->ProductPropertyDict;
    ExchangeLookup exchange_of = [&](PyObject* instrument_id) {
        // A leg missing from the table raises KeyError, which ends the whole sort.
        PyObject* record = PyObject_GetItem(table.ptr(), instrument_id);
        if (record == nullptr) throw py::error_already_set();
        py::object held = py::reinterpret_steal<py::object>(record);
        return values::item(record, keys::ExchangeID);
    };
    return ordered_records(data_list, ordering_mode(trade_or_pos.ptr()), OrderingRules{}, exchange_of);
}

}  // namespace

namespace {

// The argument numbers follow the order of the names in the row below.
py::list sort_records_of(PyObject* self, methods::Args a) { return sort_records(self, a[0], a[1]); }

constexpr methods::Row kFillOrderingRows[] = {
    {"sort_by_datetime_and_tradeid",
     methods::method<sort_records_of>,
     {methods::arg("data_list"), methods::arg("trade_or_pos")},
     "The same records in first-in-first-out order: trades by TradeDate+TradeTime, then TradeID; details by "
     "OpenDate, then TradeID (combination details by type priority on DCE/GFEX first, ComTradeID last)."},
};

}  // namespace

extern const methods::Table fill_ordering_methods{kFillOrderingRows};

}  // namespace fxlink::trader::rates
