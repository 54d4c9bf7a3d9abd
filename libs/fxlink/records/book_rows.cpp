#include "records/book_rows.h"

#include <pybind11/pybind11.h>

#include <algorithm>

#include "foundation/dict_versions.h"
#include "foundation/held_walk.h"

namespace py = pybind11;

namespace fxlink::snapshots {

const Cell* Row::find(std::uint32_t column) const {
    for (const Cell& cell : cells)
        if (cell.column == column) return &cell;
    return nullptr;
}

std::uint32_t Columns::id_of(const std::string& name) {
    auto found = ids_.find(name);
    if (found != ids_.end()) return found->second;
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.push_back(name);
    ids_.emplace(name, id);
    return id;
}

std::uint32_t Columns::id_at(std::size_t place, const void* key, std::string_view name) {
    if (place < by_place_.size()) {
        const auto& seen = by_place_[place];
        if (seen.first == key && names_[seen.second] == name) return seen.second;
    } else {
        by_place_.resize(place + 1, {nullptr, 0});
    }
    const std::uint32_t id = id_of(std::string(name));
    by_place_[place] = {key, id};
    return id;
}

std::uint32_t Columns::shape_of(const std::vector<Cell>& cells) {
    std::string key;
    key.reserve(cells.size() * 5);
    for (const Cell& cell : cells) {
        key.append(reinterpret_cast<const char*>(&cell.column), sizeof cell.column);
        key.push_back(static_cast<char>(cell.kind));
    }
    auto [at, added] = shape_ids_.try_emplace(std::move(key), static_cast<std::uint32_t>(shapes_.size()));
    if (added) {
        Shape shape;
        shape.columns.reserve(cells.size());
        shape.kinds.reserve(cells.size());
        for (const Cell& cell : cells) {
            shape.columns.push_back(cell.column);
            shape.kinds.push_back(cell.kind);
        }
        shapes_.push_back(std::move(shape));
    }
    return at->second;
}

long long Columns::find(const std::string& name) const {
    auto found = ids_.find(name);
    return found == ids_.end() ? -1 : static_cast<long long>(found->second);
}

namespace {

// The UTF-8 of a str, or false (the error cleared) when it has none (a lone
// surrogate).
bool utf8_of(PyObject* text, std::string_view* out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    *out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// The cell of one value. Only the exact built-in types are read natively:
// a subclass may format itself otherwise, so it counts as other.
void read_value(PyObject* value, Row& row, Cell& cell) {
    if (value == Py_None) {
        cell.kind = kNull;
    } else if (value == Py_True || value == Py_False) {
        cell.kind = kBool;
        cell.flag = value == Py_True;
    } else if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || (integer == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            cell.kind = kOther;
        } else {
            cell.kind = kInt;
            cell.integer = integer;
        }
    } else if (PyFloat_CheckExact(value)) {
        cell.kind = kFloat;
        cell.number = PyFloat_AS_DOUBLE(value);
    } else if (PyUnicode_CheckExact(value)) {
        std::string_view text;
        if (!utf8_of(value, &text) || row.texts.size() + text.size() > UINT32_MAX) {
            cell.kind = kOther;
            return;
        }
        cell.kind = kText;
        cell.text.offset = static_cast<std::uint32_t>(row.texts.size());
        cell.text.size = static_cast<std::uint32_t>(text.size());
        row.texts.append(text);
    } else {
        cell.kind = kOther;
    }
}

}  // namespace

std::shared_ptr<Row> BookRows::read_record(PyObject* record) {
    auto row = std::make_shared<Row>();
    row->record = record;
    row->version = dicts::version_of(record);
    row->serial = ++last_serial_;
    row->cells.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(record)));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(record, &pos, &key, &value)) {
        Cell cell;
        std::string_view name;
        if (!PyUnicode_CheckExact(key) || !utf8_of(key, &name)) {
            // A column a CSV header cannot name as text: the whole record
            // is left to the frame library's own form.
            cell.column = columns_.id_of(std::string("\0key", 4));
            cell.kind = kOther;
        } else {
            cell.column = columns_.id_at(row->cells.size(), key, name);
            read_value(value, *row, cell);
        }
        row->cells.push_back(cell);
    }
    row->shape = columns_.shape_of(row->cells);
    return row;
}

namespace {

constexpr std::size_t kAhead = 16;

// The records of `book` in book order (borrowed). Raises TypeError for a
// record that is not a dict. The book's entries lie together, the records
// each elsewhere: their types are looked at with the next ones already asked
// for, which also brings in the version tags that the capture reads next.
std::vector<PyObject*> records_of(PyObject* book) {
    std::vector<PyObject*> records;
    records.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(book)));
    PyObject *key, *record;
    Py_ssize_t pos = 0;
    while (PyDict_Next(book, &pos, &key, &record)) records.push_back(record);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i + kAhead < records.size()) __builtin_prefetch(records[i + kAhead]);
        if (!PyDict_Check(records[i])) {
            PyErr_Format(PyExc_TypeError, "a book record is %.100s, not a dict", Py_TYPE(records[i])->tp_name);
            throw py::error_already_set();
        }
    }
    return records;
}

bool current(const std::shared_ptr<Row>& row, PyObject* record) {
    const std::uint64_t version = dicts::version_of(record);
    return version != 0 && row->record == record && row->version == version;
}

}  // namespace

std::size_t BookRows::leading_matches(const std::vector<PyObject*>& records) const {
    std::size_t same = 0;
    const std::size_t kept = std::min(records.size(), row_records_.size());
    while (same < kept && row_records_[same] == records[same]) ++same;
    return same;
}

namespace {

py::object hold(const void* record) {
    return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(const_cast<void*>(record)));
}

}  // namespace

void BookRows::set_row(std::size_t place, std::shared_ptr<Row> row) {
    if (place == rows_.size()) {
        row_records_.push_back(row->record);
        row_versions_.push_back(row->version);
        row_serials_.push_back(row->serial);
        row_shapes_.push_back(row->shape);
        row_holds_.push_back(hold(row->record));
        rows_.push_back(std::move(row));
        return;
    }
    row_records_[place] = row->record;
    row_versions_[place] = row->version;
    row_serials_[place] = row->serial;
    row_shapes_[place] = row->shape;
    row_holds_[place] = hold(row->record);
    rows_[place] = std::move(row);
}

void BookRows::truncate(std::size_t size) {
    rows_.resize(size);
    row_records_.resize(size);
    row_versions_.resize(size);
    row_serials_.resize(size);
    row_shapes_.resize(size);
    row_holds_.resize(size);
}

std::size_t BookRows::refresh(const std::vector<PyObject*>& records, std::size_t from, std::size_t to) {
    // The records themselves each lie elsewhere (a busy day's book is larger
    // than the processor's caches): their version tags are read with the
    // next ones already asked for.
    std::size_t taken = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (i + kAhead < to) __builtin_prefetch(records[i + kAhead]);
        if (i < rows_.size()) {
            const std::uint64_t version = dicts::version_of(records[i]);
            if (version != 0 && row_records_[i] == records[i] && row_versions_[i] == version) continue;
        }
        set_row(i, read_record(records[i]));
        ++taken;
    }
    return taken;
}

const std::vector<std::shared_ptr<Row>>& BookRows::capture(PyObject* book) {
    const std::vector<PyObject*> records = records_of(book);

    // Records keep their place in a book and new ones are added at its end:
    // in the usual case only the changed rows are replaced, in place, and
    // the new ones appended.
    if (leading_matches(records) == rows_.size()) {
        last_taken_ = refresh(records, 0, records.size());
        return rows_;
    }

    // Records removed or moved: the rows are matched by place first, then by
    // identity.
    std::vector<std::shared_ptr<Row>> next;
    next.reserve(records.size());
    std::unordered_map<const void*, std::shared_ptr<Row>> by_record;
    bool indexed = false;
    std::size_t taken = 0;
    for (std::size_t place = 0; place < records.size(); ++place) {
        if (place + kAhead < records.size()) __builtin_prefetch(records[place + kAhead]);
        PyObject* r = records[place];
        std::shared_ptr<Row> row;
        if (place < rows_.size() && rows_[place]->record == r) {
            if (current(rows_[place], r)) row = rows_[place];
        } else if (dicts::version_of(r) != 0) {
            if (!indexed) {
                for (const auto& old : rows_) by_record.emplace(old->record, old);
                indexed = true;
            }
            auto found = by_record.find(r);
            if (found != by_record.end() && current(found->second, r)) row = found->second;
        }
        if (!row) {
            row = read_record(r);
            ++taken;
        }
        next.push_back(std::move(row));
    }
    rows_.swap(next);
    row_records_.clear();
    row_versions_.clear();
    row_serials_.clear();
    row_shapes_.clear();
    std::vector<py::object> holds;
    holds.reserve(rows_.size());
    for (const auto& row : rows_) {
        row_records_.push_back(row->record);
        row_versions_.push_back(row->version);
        row_serials_.push_back(row->serial);
        row_shapes_.push_back(row->shape);
        holds.push_back(hold(row->record));
    }
    row_holds_.swap(holds);
    last_taken_ = taken;
    return rows_;
}

const std::vector<std::shared_ptr<Row>>* BookRows::capture_told(PyObject* book, WritersJournal& journal,
                                                                const JournalMark& mark) {
    std::vector<std::size_t> places;
    if (!PyDict_Check(book) || !journal.told_since(book, mark, places)) return nullptr;
    const std::size_t size = static_cast<std::size_t>(PyDict_GET_SIZE(book));
    if (rows_.size() > size) return nullptr;
    // A row whose record has no version could have changed unseen.
    if (std::find(row_versions_.begin(), row_versions_.end(), 0) != row_versions_.end()) return nullptr;
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    while (!places.empty() && places.back() >= rows_.size()) places.pop_back();  // read below as new rows
    // Every record to read is a dict (otherwise capture() reports which).
    for (std::size_t place : places)
        if (!PyDict_Check(journal.record_at(place))) return nullptr;
    for (std::size_t place = rows_.size(); place < size; ++place)
        if (!PyDict_Check(journal.record_at(place))) return nullptr;
    std::size_t taken = 0;
    for (std::size_t place : places) {
        PyObject* record = journal.record_at(place);
        const std::uint64_t version = dicts::version_of(record);
        if (version != 0 && row_records_[place] == record && row_versions_[place] == version) continue;
        set_row(place, read_record(record));
        ++taken;
    }
    for (std::size_t place = rows_.size(); place < size; ++place) {
        set_row(place, read_record(journal.record_at(place)));
        ++taken;
    }
    last_taken_ = taken;
    return &rows_;
}

std::vector<std::size_t> BookRows::changed_rows(std::size_t count) const {
    // The kept rows' records are held by the rows. Their version tags are
    // read with the GIL held (another thread may be changing a record), each
    // fetched ahead of its test, as the busy day's book has mostly left the
    // processor's caches by the next write.
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) __builtin_prefetch(row_records_[i + kAhead]);
        PyObject* record = static_cast<PyObject*>(const_cast<void*>(row_records_[i]));
        if (row_versions_[i] == 0 || dicts::version_of(record) != row_versions_[i]) changed.push_back(i);
    }
    return changed;
}

void BookRows::read_in_slices(const std::vector<Read>& reads, std::size_t slice, const std::function<void()>& between) {
    // A kept row is read again only if its record is still the one the book
    // holds there, or is told to be (the capture settles the rest), and the
    // records past them in order, each after the ones before it.
    std::size_t in_slice = 0;
    for (std::size_t n = 0; n < reads.size(); ++n) {
        const std::size_t place = reads[n].place;
        PyObject* record = reads[n].record.ptr();
        if (place > rows_.size()) break;  // a row before it is missing: left to the capture
        if (place < rows_.size()) {
            if (row_records_[place] != record && !reads[n].replaces) continue;
            const std::uint64_t version = dicts::version_of(record);
            if (version != 0 && row_records_[place] == record && row_versions_[place] == version) continue;
        }
        set_row(place, read_record(record));
        if (++in_slice == slice && n + 1 < reads.size()) {
            in_slice = 0;
            between();
        }
    }
}

void BookRows::prefill(PyObject* book, std::size_t slice, const std::function<void()>& between) {
    if (!PyDict_Check(book)) return;  // the capture reports it
    // The book's records in its order, borrowed; nothing of the records
    // themselves is read yet.
    std::vector<PyObject*> records;
    records.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(book)));
    {
        PyObject *key, *record;
        Py_ssize_t pos = 0;
        while (PyDict_Next(book, &pos, &key, &record)) records.push_back(record);
    }
    const std::size_t same = leading_matches(records);
    // What is to be read: the records past the kept rows, held now (the
    // book may drop them while the GIL is let go, or while dropped rows let
    // their records go, whose values' __del__ can edit the book), and the
    // kept rows whose record changed since it was read.
    std::vector<py::object> pending = walks::snapshot(records, same);
    // Rows of other records stand where these are now: they are dropped, so
    // that the capture finds these in place.
    if (same < rows_.size()) truncate(same);
    for (const py::object& record : pending)
        if (!PyDict_Check(record.ptr())) return;  // the capture reports it
    const std::vector<std::size_t> changed = changed_rows(same);
    std::vector<Read> reads;
    reads.reserve(changed.size() + pending.size());
    for (std::size_t place : changed) reads.push_back({place, row_holds_[place], false});
    for (std::size_t i = 0; i < pending.size(); ++i) reads.push_back({same + i, std::move(pending[i]), false});
    read_in_slices(reads, slice, between);
}

bool BookRows::prefill_told(PyObject* book, WritersJournal& journal, const JournalMark& since, std::size_t slice,
                            const std::function<void()>& between) {
    std::vector<std::size_t> told;
    if (!PyDict_Check(book) || !journal.told_since(book, since, told)) return false;
    const std::size_t size = static_cast<std::size_t>(PyDict_GET_SIZE(book));
    if (rows_.size() > size) return false;
    // The book's entries are those of the copy but where the writers told
    // of a store, and past its end: no walk of the book. A record changed in
    // place without a word is found by its version, as by prefill().
    std::vector<std::size_t> places = changed_rows(rows_.size());
    for (std::size_t place : told)
        if (place < rows_.size()) places.push_back(place);
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    std::vector<Read> reads;
    reads.reserve(places.size() + (size - rows_.size()));
    // Held now: the GIL is let go between slices.
    for (std::size_t place : places)
        reads.push_back({place, py::reinterpret_borrow<py::object>(journal.record_at(place)), true});
    for (std::size_t place = rows_.size(); place < size; ++place)
        reads.push_back({place, py::reinterpret_borrow<py::object>(journal.record_at(place)), false});
    for (const Read& read : reads)
        if (!PyDict_Check(read.record.ptr())) return true;  // the capture reports it
    read_in_slices(reads, slice, between);
    return true;
}

}  // namespace fxlink::snapshots
