#include "trader/positions/detail_index.h"

#include <algorithm>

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

void read(IndexedDetail& d) {
    PyObject* r = d.record.ptr();
    const std::uint64_t version = dicts::version_of(r);
    d.version = 0;  // until every field is read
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
    d.margin = field_or_empty(r, keys::Margin);
    d.exch_margin = field_or_empty(r, keys::ExchMargin);
    d.close_profit_by_date = field_or_empty(r, keys::CloseProfitByDate);
    d.version = version;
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

void DetailIndex::read_again(IndexedDetail& d) {
    PyObject* id_before = d.instrument_id.ptr();
    read(d);
    if (d.instrument_id.ptr() != id_before) regroup_ = true;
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
    for (PyObject* record : listed) {
        std::size_t at = next;
        while (at < details_.size() && at < next + kLookAhead && details_[at].record.ptr() != record) ++at;
        if (at < details_.size() && details_[at].record.ptr() == record) {
            next = at + 1;
            IndexedDetail& old = details_[at];
            if (old.version != 0 && dicts::version_of(record) == old.version) {
                now.push_back(std::move(old));
                continue;
            }
        }
        IndexedDetail d;
        d.record = py::reinterpret_borrow<py::object>(record);
        now.push_back(std::move(d));
        unread.push_back(now.size() - 1);
    }
    details_.swap(now);
    now.clear();  // the entries of details no longer in the book
    for (std::size_t i : unread) read(details_[i]);
}

void DetailIndex::file(std::size_t at, std::string& text) {
    IndexedDetail& d = details_[at];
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
    instruments_[it->second].details.push_back(at);
}

void DetailIndex::group() {
    instruments_.clear();
    by_id_.clear();
    unindexed_.clear();
    std::string text;
    for (std::size_t i = 0; i < details_.size(); ++i) file(i, text);
    regroup_ = false;
}

bool DetailIndex::grew(const std::vector<PyObject*>& listed) {
    const std::size_t had = details_.size();
    if (listed.size() < had) return false;
    for (std::size_t i = 0; i < had; ++i)
        if (listed[i] != details_[i].record.ptr()) return false;
    for (std::size_t i = had; i < listed.size(); ++i) {
        IndexedDetail d;
        d.record = py::reinterpret_borrow<py::object>(listed[i]);
        details_.push_back(std::move(d));
    }
    try {
        for (std::size_t i = 0; i < had; ++i) refresh(details_[i]);
        for (std::size_t i = had; i < details_.size(); ++i) read(details_[i]);
    } catch (...) {
        book_ = py::object();  // the added details are filed nowhere: list the book again next time
        throw;
    }
    if (regroup_) {
        group();
    } else {
        std::string text;
        for (std::size_t i = had; i < details_.size(); ++i) file(i, text);
    }
    return true;
}

void DetailIndex::check(TraderSession& st) {
    ++checks_;
    PyObject* book = st.PositionDetailDict.ptr();
    const std::uint64_t version = dicts::version_of(book);
    if (book != book_.ptr() || version == 0 || version != book_version_) {
        if (!PyDict_Check(book)) throw py::type_error("_PositionDetailDict is no dict");
        // Borrowed: no code runs before each is held in the index.
        std::vector<PyObject*> listed;
        listed.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(book)));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(book, &pos, &key, &value)) listed.push_back(value);
        // Most changes of the book add details at its end (each opening
        // fill): those are read alone, the others looked at as on any check.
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
    for (IndexedDetail& d : details_) refresh(d);
    if (regroup_) group();
}

const std::vector<DetailIndex::Candidate>& DetailIndex::candidates(PyObject* instrument_id) {
    candidates_.clear();
    std::string text;
    if (!id_text(instrument_id, text)) {
        for (std::size_t i = 0; i < details_.size(); ++i) candidates_.push_back({i, true});
        return candidates_;
    }
    static const std::vector<std::size_t> none;
    auto it = by_id_.find(text);
    const std::vector<std::size_t>& indexed = it == by_id_.end() ? none : instruments_[it->second].details;
    // Both lists are in the book's order: merged, they stay in it.
    std::size_t a = 0, b = 0;
    while (a < indexed.size() || b < unindexed_.size()) {
        if (b == unindexed_.size() || (a < indexed.size() && indexed[a] < unindexed_[b]))
            candidates_.push_back({indexed[a++], false});
        else
            candidates_.push_back({unindexed_[b++], true});
    }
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

const py::object& needed(const py::object& value, PyObject* key) {
    if (!value) [[unlikely]] {
        PyErr_SetObject(PyExc_KeyError, key);
        throw py::error_already_set();
    }
    return value;
}

}  // namespace fxlink::trader::positions
