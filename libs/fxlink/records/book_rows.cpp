#include "records/book_rows.h"

#include <pybind11/pybind11.h>

#include "foundation/dict_versions.h"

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
            cell.column = columns_.id_of(std::string(name));
            read_value(value, *row, cell);
        }
        row->cells.push_back(cell);
    }
    return row;
}

const std::vector<std::shared_ptr<Row>>& BookRows::capture(PyObject* book) {
    // The records in book order first: the book's entries lie together, the
    // records themselves each elsewhere, so their version tags are read
    // below with the next ones already asked for (a busy day's book is
    // larger than the processor's caches).
    std::vector<PyObject*> records;
    records.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(book)));
    PyObject *key, *record;
    Py_ssize_t pos = 0;
    while (PyDict_Next(book, &pos, &key, &record)) {
        if (!PyDict_Check(record)) {
            PyErr_Format(PyExc_TypeError, "a book record is %.100s, not a dict", Py_TYPE(record)->tp_name);
            throw py::error_already_set();
        }
        records.push_back(record);
    }
    constexpr std::size_t kAhead = 16;
    auto ask_ahead = [&](std::size_t i) {
        if (i + kAhead < records.size()) __builtin_prefetch(records[i + kAhead]);
    };

    std::size_t taken = 0;
    if (records.size() == rows_.size()) {
        // Records keep their place in a book (new ones are added at its end):
        // in the usual case only the changed rows are replaced, in place.
        std::size_t i = 0;
        for (; i < records.size(); ++i) {
            ask_ahead(i);
            if (rows_[i]->record != records[i]) break;
        }
        if (i == records.size()) {
            for (i = 0; i < records.size(); ++i) {
                ask_ahead(i);
                const std::uint64_t version = dicts::version_of(records[i]);
                if (version != 0 && rows_[i]->version == version) continue;
                rows_[i] = read_record(records[i]);
                ++taken;
            }
            last_taken_ = taken;
            return rows_;
        }
    }

    // Records added, removed or moved: the rows are matched by place first,
    // then by identity.
    std::vector<std::shared_ptr<Row>> next;
    next.reserve(records.size());
    std::unordered_map<const void*, std::shared_ptr<Row>> by_record;
    bool indexed = false;
    for (std::size_t place = 0; place < records.size(); ++place) {
        ask_ahead(place);
        PyObject* r = records[place];
        const std::uint64_t version = dicts::version_of(r);
        std::shared_ptr<Row> row;
        if (version != 0) {
            if (place < rows_.size() && rows_[place]->record == r && rows_[place]->version == version) {
                row = rows_[place];
            } else {
                if (!indexed) {
                    for (const auto& old : rows_) by_record.emplace(old->record, old);
                    indexed = true;
                }
                auto found = by_record.find(r);
                if (found != by_record.end() && found->second->version == version) row = found->second;
            }
        }
        if (!row) {
            row = read_record(r);
            ++taken;
        }
        next.push_back(std::move(row));
    }
    rows_.swap(next);
    last_taken_ = taken;
    return rows_;
}

}  // namespace fxlink::snapshots
