#include "trader/positions/detail_index.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/dict_versions.h"
#include "records/instrument_kind.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/python_numbers.h"
#include "trader/positions/book_reads.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace {

// record[key] as a strong reference, empty when the record lacks the key.
py::object field_or_empty(PyObject* record, PyObject* key) {
    if (PyDict_CheckExact(record)) {
        PyObject* value = PyDict_GetItemWithError(record, key);
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value);
    }
    PyObject* value = PyObject_GetItem(record, key);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(value);
}

void number_field(DetailNumber& number, PyObject* record, PyObject* key) {
    number.value = field_or_empty(record, key);
    PyObject* v = number.value.ptr();
    number.exact = v != nullptr && records::numbers::exact_double(v, number.as_double);
    number.is_float = v != nullptr && PyFloat_Check(v);
}

// An exact int 0: a count no close takes from and no marking values.
bool zero_count(const DetailNumber& n) { return n.value && PyLong_CheckExact(n.value.ptr()) && n.as_double == 0.0; }

// An exact float 0.0 (not -0.0): what the marking writes into a closed detail.
bool plus_zero(const DetailNumber& n) {
    if (!n.value || !PyFloat_CheckExact(n.value.ptr())) return false;
    const double zero = 0.0;
    return std::memcmp(&n.as_double, &zero, sizeof zero) == 0;
}

// Closed and zeroed, with every field a marking or a sum reads of it, and
// its InstrumentID an exact text (compared without running code).
bool is_settled(const IndexedDetail& d) {
    return d.version != 0 && zero_count(d.volume) && zero_count(d.first_volume) && plus_zero(d.profit_by_date) &&
           plus_zero(d.profit_by_trade) && d.close_profit_by_date.value && d.direction &&
           PyUnicode_CheckExact(d.instrument_id.ptr());
}

std::uint64_t g_reads = 0;  // generations handed out (with the GIL held)

void read(IndexedDetail& d) {
    d.generation = ++g_reads;
    PyObject* r = d.record.ptr();
    const std::uint64_t version = dicts::version_of(r);
    d.version = 0;  // until every field is read
    d.settled = false;
    d.instrument_id = field_or_empty(r, keys::InstrumentID);
    d.direction = field_or_empty(r, keys::Direction);
    d.open_date = field_or_empty(r, keys::OpenDate);
    number_field(d.volume, r, keys::Volume);
    number_field(d.first_volume, r, keys::TimeFirstVolume);
    number_field(d.open_price, r, keys::OpenPrice);
    number_field(d.last_settlement_price, r, keys::LastSettlementPrice);
    number_field(d.settlement_price, r, keys::SettlementPrice);
    number_field(d.profit_by_date, r, keys::PositionProfitByDate);
    number_field(d.profit_by_trade, r, keys::PositionProfitByTrade);
    number_field(d.close_profit_by_date, r, keys::CloseProfitByDate);
    d.margin = field_or_empty(r, keys::Margin);
    d.exch_margin = field_or_empty(r, keys::ExchMargin);
    d.version = version;
    d.settled = is_settled(d);
}

// No code runs when the dict releases it.
bool plain_value(PyObject* value) {
    return value == nullptr || value == Py_None || PyFloat_CheckExact(value) || PyLong_CheckExact(value);
}

// The UTF-8 text of an exact str, false for anything else.
bool id_text(PyObject* id, std::string& out) {
    if (id == nullptr || !PyUnicode_CheckExact(id)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(id, &size);
    if (text == nullptr) {
        PyErr_Clear();  // lone surrogates: compared by value instead
        return false;
    }
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

}  // namespace

namespace {

// The fields of a detail other than its position profits, held while it is
// read again (so none is freed and another object made at its place).
std::array<py::object, 11> other_fields(const IndexedDetail& d) {
    return {d.instrument_id,
            d.direction,
            d.open_date,
            d.volume.value,
            d.first_volume.value,
            d.open_price.value,
            d.margin,
            d.last_settlement_price.value,
            d.settlement_price.value,
            d.close_profit_by_date.value,
            d.exch_margin};
}

// The same objects, each a value no code can change (an exact str, float or
// int, None, or no value).
bool same_values(const std::array<py::object, 11>& before, const std::array<py::object, 11>& now) {
    for (std::size_t i = 0; i < before.size(); ++i) {
        PyObject* v = now[i].ptr();
        if (v != before[i].ptr() || !(plain_value(v) || PyUnicode_CheckExact(v))) return false;
    }
    return true;
}

}  // namespace

void DetailIndex::read_again(IndexedDetail& d) {
    PyObject* id_before = d.instrument_id.ptr();
    const bool was_settled = d.settled;
    const std::array<py::object, 11> before = other_fields(d);
    const std::uint64_t generation = d.generation;
    read(d);
    // A detail whose profits alone moved (a marking by another index, a
    // client's edit of them) keeps its generation: what was made from its
    // other fields stands.
    if (generation != 0 && same_values(before, other_fields(d))) d.generation = generation;
    if (d.instrument_id.ptr() != id_before) regroup_ = true;
    if (d.settled != was_settled) {
        if (was_settled)
            regroup_ = true;  // back among the open ones (a listing reads settled details too)
        else
            newly_settled_ = true;
    }
    changed_at(static_cast<std::size_t>(&d - details_.data()));
}

bool DetailIndex::start_writing(IndexedDetail& d) {
    const bool keep = d.version != 0 && dicts::version_of(d.record.ptr()) == d.version &&
                      plain_value(d.profit_by_date.value.ptr()) && plain_value(d.profit_by_trade.value.ptr());
    d.version = 0;
    return keep;
}

void DetailIndex::wrote_profits(IndexedDetail& d, bool keep) {
    if (!keep) return;
    PyObject* r = d.record.ptr();
    number_field(d.profit_by_date, r, keys::PositionProfitByDate);
    number_field(d.profit_by_trade, r, keys::PositionProfitByTrade);
    d.version = dicts::version_of(r);
    d.settled = is_settled(d);
    if (d.settled) newly_settled_ = true;
    const std::size_t at = static_cast<std::size_t>(&d - details_.data());
    if (at < profit_valid_) profit_valid_ = at;
}

void DetailIndex::read_all(const std::vector<PyObject*>& listed) {
    // A book changes whenever a fill opens or ends a detail, and mostly keeps
    // its order: a detail found at its old place, or a few places on (the
    // ones passed were removed), and unchanged since it was read (the same
    // dict at the same version tag) keeps what was read of it; the others are
    // read again, once every detail is held.
    constexpr std::size_t kLookAhead = 8;
    std::vector<IndexedDetail> now;
    now.reserve(listed.size());
    std::vector<std::size_t> unread;
    std::size_t next = 0;  // the old entry expected next
    std::size_t same_from_start = 0;
    bool in_place = true;
    for (PyObject* record : listed) {
        std::size_t at = next;
        while (at < details_.size() && at < next + kLookAhead && details_[at].record.ptr() != record) ++at;
        if (at < details_.size() && details_[at].record.ptr() == record) {
            next = at + 1;
            IndexedDetail& old = details_[at];
            if (old.version != 0 && dicts::version_of(record) == old.version) {
                if (in_place && at == now.size()) ++same_from_start;
                now.push_back(std::move(old));
                continue;
            }
        }
        in_place = false;
        IndexedDetail d;
        d.record = py::reinterpret_borrow<py::object>(record);
        now.push_back(std::move(d));
        unread.push_back(now.size() - 1);
    }
    details_.swap(now);
    now.clear();  // the entries of details no longer in the book
    changed_at(same_from_start);
    for (std::size_t i : unread) read(details_[i]);
}

void DetailIndex::file(std::size_t at, std::string& text) {
    IndexedDetail& d = details_[at];
    if (!d.settled) open_.push_back(at);
    if (!id_text(d.instrument_id.ptr(), text)) {
        d.instrument = IndexedDetail::kNoInstrument;
        unindexed_.push_back(at);
        return;
    }
    auto [it, added] = by_id_.try_emplace(text, instruments_.size());
    if (added) {
        instruments_.emplace_back();
        instruments_.back().instrument_id = d.instrument_id;
    }
    d.instrument = it->second;
    Instrument& ins = instruments_[it->second];
    ins.details.push_back(at);
    if (!d.settled) ins.open.push_back(at);
}

void DetailIndex::group() {
    instruments_.clear();
    by_id_.clear();
    unindexed_.clear();
    open_.clear();
    std::string text;
    for (std::size_t i = 0; i < details_.size(); ++i) file(i, text);
    regroup_ = false;
    newly_settled_ = false;
    fold_valid_ = 0;  // the instruments' kinds are tested anew
    profit_valid_ = 0;
}

void DetailIndex::drop_settled() {
    auto settled = [&](std::size_t at) { return details_[at].settled; };
    open_.erase(std::remove_if(open_.begin(), open_.end(), settled), open_.end());
    for (Instrument& ins : instruments_)
        ins.open.erase(std::remove_if(ins.open.begin(), ins.open.end(), settled), ins.open.end());
    newly_settled_ = false;
}

void DetailIndex::take_added(std::size_t had) {
    try {
        for (std::size_t i = had; i < details_.size(); ++i) read(details_[i]);
    } catch (...) {
        book_ = py::object();  // the added details are filed nowhere: list the book again next time
        throw;
    }
    changed_at(had);
    std::string text;
    for (std::size_t i = had; i < details_.size(); ++i) file(i, text);
}

bool DetailIndex::grew(const std::vector<PyObject*>& listed) {
    const std::size_t had = details_.size();
    if (listed.size() < had) return false;
    for (std::size_t i = 0; i < had; ++i)
        if (listed[i] != details_[i].record.ptr()) return false;
    // As a listing looks: every detail whose tag moved is read again, the
    // settled ones included; only the grouping is kept, and the details
    // added are read and filed alone.
    for (IndexedDetail& d : details_) refresh(d);
    for (std::size_t i = had; i < listed.size(); ++i) {
        IndexedDetail d;
        d.record = py::reinterpret_borrow<py::object>(listed[i]);
        details_.push_back(std::move(d));
    }
    take_added(had);
    if (regroup_)
        group();
    else if (newly_settled_)
        drop_settled();
    return true;
}

void DetailIndex::stored(PyObject* book, PyObject* record, bool followed) {
    if (!followed) return;
    if (book != book_.ptr()) return;
    appended_.push_back(py::reinterpret_borrow<py::object>(record));
    book_version_ = dicts::version_of(book);
}

void DetailIndex::check(TraderSession& st) {
    ++checks_;
    PyObject* book = st.PositionDetailDict.ptr();
    const std::uint64_t version = dicts::version_of(book);
    if (book != book_.ptr() || version == 0 || version != book_version_) {
        appended_.clear();
        if (!PyDict_Check(book)) throw py::type_error("_PositionDetailDict is no dict");
        // Borrowed: no code runs before each is held in the index.
        std::vector<PyObject*> listed;
        listed.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(book)));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(book, &pos, &key, &value)) listed.push_back(value);
        // A book that only grew (details added at its end other than by the
        // session's own opening fills, which tell stored()) keeps its grouping.
        if (book == book_.ptr() && version != 0 && grew(listed)) {
            book_version_ = version;
            return;
        }
        read_all(listed);
        book_ = py::reinterpret_borrow<py::object>(book);
        book_version_ = version;
        group();
        return;
    }
    for (std::size_t at : open_) refresh(details_[at]);
    if (!appended_.empty()) {
        // The writers' word: the records they stored, each at the book's end.
        const std::size_t had = details_.size();
        for (py::object& record : appended_) {
            IndexedDetail d;
            d.record = std::move(record);
            details_.push_back(std::move(d));
        }
        appended_.clear();
        take_added(had);
    }
    if (regroup_)
        group();
    else if (newly_settled_)
        drop_settled();
}

const std::vector<DetailIndex::Candidate>& DetailIndex::candidates(PyObject* instrument_id, bool first) {
    candidates_.clear();
    std::string text;
    if (!id_text(instrument_id, text)) {
        for (std::size_t at : open_) candidates_.push_back({at, true});
        return candidates_;
    }
    static const std::vector<std::size_t> none;
    auto it = by_id_.find(text);
    const Instrument* ins = it == by_id_.end() ? nullptr : &instruments_[it->second];
    const std::vector<std::size_t>& indexed = ins == nullptr ? none : ins->open;
    std::size_t front = static_cast<std::size_t>(-1);
    if (first && ins != nullptr && !ins->details.empty() && details_[ins->details.front()].settled)
        front = ins->details.front();
    // The lists are in the book's order: merged, they stay in it.
    std::size_t a = 0, b = 0;
    while (a < indexed.size() || b < unindexed_.size()) {
        const std::size_t next_a = a < indexed.size() ? indexed[a] : static_cast<std::size_t>(-1);
        const std::size_t next_b = b < unindexed_.size() ? unindexed_[b] : static_cast<std::size_t>(-1);
        const std::size_t next = std::min(next_a, next_b);
        if (front < next) {
            candidates_.push_back({front, false});
            front = static_cast<std::size_t>(-1);
        }
        if (next_a < next_b)
            candidates_.push_back({indexed[a++], false});
        else
            candidates_.push_back({unindexed_[b++], true});
    }
    if (front != static_cast<std::size_t>(-1)) candidates_.push_back({front, false});
    return candidates_;
}

InstrumentKind DetailIndex::test_kind(TraderSession& st, IndexedDetail& d, PyObject*& record) {
    PyObject* table = st.ProductPropertyDict.ptr();
    auto test = [&](PyObject* instrument_id, py::object& found) {
        found = entry_of(table, instrument_id);
        if (!found) return InstrumentKind::Missing;
        return records::is_option(found.ptr()) ? InstrumentKind::Option : InstrumentKind::Other;
    };
    if (d.instrument == IndexedDetail::kNoInstrument) {
        const InstrumentKind kind = test(d.instrument_id.ptr(), last_record_);
        record = last_record_.ptr();
        return kind;
    }

    const std::uint64_t table_version = dicts::version_of(table);
    if (table != table_.ptr() || table_version == 0 || table_version != table_version_) {
        for (Instrument& ins : instruments_) ins.tested = false;
        table_ = py::reinterpret_borrow<py::object>(table);
        table_version_ = table_version;
    }
    Instrument& ins = instruments_[d.instrument];
    const bool versioned = table_version != 0 && (!ins.record || ins.record_version != 0);
    const bool valid =
        ins.tested && versioned && (!ins.record || dicts::version_of(ins.record.ptr()) == ins.record_version);
    if (!valid) {
        ins.kind = test(ins.instrument_id.ptr(), ins.record);
        ins.record_version = dicts::version_of(ins.record.ptr());
        ins.tested = true;
    }
    const bool now_versioned = table_version != 0 && (!ins.record || ins.record_version != 0);
    ins.checked = now_versioned ? checks_ : 0;
    record = ins.record.ptr();
    return ins.kind;
}

py::object DetailIndex::close_profit(TraderSession& st) {
    namespace num = records::numbers;
    // A detail's kind decides whether it counts: an instrument whose kind
    // moved since the fold took it is taken up again from its first detail.
    if (!unindexed_.empty()) fold_valid_ = 0;
    for (Instrument& ins : instruments_) {
        if (ins.details.empty() || ins.details.front() >= fold_valid_) continue;
        PyObject* record = nullptr;
        const InstrumentKind kind = kind_of(st, details_[ins.details.front()], record);
        if (!ins.in_fold || kind != ins.folded || ins.checked != checks_) changed_at(ins.details.front());
    }
    if (folded_.size() < details_.size() + 1) {
        folded_.resize(details_.size() + 1);
        folded_any_.resize(details_.size() + 1);
    }
    std::size_t i = std::min(fold_valid_, details_.size());
    double sum = folded_[i];
    bool any = folded_any_[i] != 0;
    for (; i < details_.size(); ++i) {
        IndexedDetail& d = details_[i];
        needed(d.instrument_id, keys::InstrumentID);
        PyObject* record = nullptr;
        const InstrumentKind kind = kind_of(st, d, record);
        if (d.instrument != IndexedDetail::kNoInstrument) {
            Instrument& ins = instruments_[d.instrument];
            ins.folded = kind;
            ins.in_fold = true;
        }
        if (kind == InstrumentKind::Missing) {
            fold_valid_ = i;
            PyErr_SetObject(PyExc_KeyError, d.instrument_id.ptr());
            throw py::error_already_set();
        }
        if (kind == InstrumentKind::Other) {
            const DetailNumber& term = d.close_profit_by_date;
            needed(term.value, keys::CloseProfitByDate);
            if (!term.exact) break;  // the rest as Python adds it
            sum += term.as_double;
            any = true;
        }
        folded_[i + 1] = sum;
        folded_any_[i + 1] = any ? 1 : 0;
    }
    fold_valid_ = i;
    if (i == details_.size()) return any ? py::float_(sum) : py::reinterpret_borrow<py::object>(num::zero_float());
    // From a term that does not convert exactly on, the number protocol.
    py::object start = any ? py::float_(sum) : py::reinterpret_borrow<py::object>(num::zero_float());
    num::Sum rest(start);
    for (; i < details_.size(); ++i) {
        IndexedDetail& d = details_[i];
        needed(d.instrument_id, keys::InstrumentID);
        PyObject* record = nullptr;
        const InstrumentKind kind = kind_of(st, d, record);
        if (kind == InstrumentKind::Missing) {
            PyErr_SetObject(PyExc_KeyError, d.instrument_id.ptr());
            throw py::error_already_set();
        }
        if (kind == InstrumentKind::Other) rest.add(needed(d.close_profit_by_date.value, keys::CloseProfitByDate));
    }
    return rest.result();
}

DetailIndex::ProfitFold DetailIndex::profit_fold(TraderSession& st) {
    if (!unindexed_.empty()) return {0, 0.0, 0.0, false};
    // An instrument whose kind moved since its terms were taken is taken up
    // again from its first detail.
    for (Instrument& ins : instruments_) {
        if (!ins.in_profit_fold || ins.details.empty() || ins.details.front() >= profit_valid_) continue;
        PyObject* record = nullptr;
        const InstrumentKind kind = kind_of(st, details_[ins.details.front()], record);
        if (kind != InstrumentKind::Other || ins.checked != checks_) profit_valid_ = ins.details.front();
    }
    if (by_date_folded_.size() < details_.size() + 1) {
        by_date_folded_.resize(details_.size() + 1);
        by_trade_folded_.resize(details_.size() + 1);
        profit_any_.resize(details_.size() + 1);
    }
    std::size_t i = std::min(profit_valid_, details_.size());
    double by_date = by_date_folded_[i], by_trade = by_trade_folded_[i];
    bool any = profit_any_[i] != 0;
    for (; i < details_.size(); ++i) {
        IndexedDetail& d = details_[i];
        if (!d.settled) {
            if (!d.instrument_id || d.instrument == IndexedDetail::kNoInstrument) break;
            PyObject* record = nullptr;
            if (kind_of(st, d, record) != InstrumentKind::Other) break;
            instruments_[d.instrument].in_profit_fold = true;
            const DetailNumber& volume = d.volume;
            if (!volume.value || !volume.exact || volume.is_float) break;
            if (volume.as_double > 0) {
                if (!d.profit_by_date.value || !d.profit_by_date.exact || !d.profit_by_trade.value ||
                    !d.profit_by_trade.exact)
                    break;
                by_date += d.profit_by_date.as_double;
                by_trade += d.profit_by_trade.as_double;
                any = true;
            }
        }
        by_date_folded_[i + 1] = by_date;
        by_trade_folded_[i + 1] = by_trade;
        profit_any_[i + 1] = any ? 1 : 0;
    }
    profit_valid_ = i;
    return {i, by_date, by_trade, any};
}

DetailReads::DetailReads(TraderSession& st) : st_(st) {
    if (!st.detail_reads || st.detail_reads_busy) return;
    st.detail_reads_busy = true;  // before the check, which may run a record's own code
    try {
        st.detail_reads->check(st);
    } catch (...) {
        st.detail_reads_busy = false;
        throw;
    }
    index_ = st.detail_reads.get();
}

DetailReads::~DetailReads() {
    if (index_ != nullptr) st_.detail_reads_busy = false;
}

void store_new_detail(TraderSession& st, PyObject* key, PyObject* record) {
    PyObject* book = st.PositionDetailDict.ptr();
    const int known = PyDict_Contains(book, key);
    if (known < 0) throw py::error_already_set();
    if (known == 1) return;
    DetailIndex* indexes[] = {st.detail_reads.get(), st.marking_details.get()};
    bool followed[] = {false, false};
    for (std::size_t k = 0; k < 2; ++k) followed[k] = indexes[k] != nullptr && indexes[k]->follows(book);
    if (PyDict_SetItem(book, key, record) < 0) throw py::error_already_set();
    for (std::size_t k = 0; k < 2; ++k)
        if (indexes[k] != nullptr) indexes[k]->stored(book, record, followed[k]);
}

const py::object& needed(const py::object& value, PyObject* key) {
    if (!value) [[unlikely]] {
        PyErr_SetObject(PyExc_KeyError, key);
        throw py::error_already_set();
    }
    return value;
}

}  // namespace fxlink::trader::positions
