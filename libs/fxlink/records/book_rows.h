// A native copy of a book's records (a dict of dict records) for the CSV
// snapshots: each record's keys and values as plain C++ values, kept from one
// capture to the next and taken again only for the records whose dict
// changed. A capture runs with the GIL (and the session's lock) held and
// costs a look at each record's version tag; everything else of a snapshot
// (columns, types, order, text) is made from the copy without the GIL. The
// copy owns no Python reference, so it may be dropped on any thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fxlink::snapshots {

// The kind of a value, as a bit, so that a column's kinds form a mask.
enum Kind : std::uint8_t {
    kNull = 1,   // None, or a key the record lacks
    kBool = 2,   // True, False
    kInt = 4,    // an int that fits 64 bits
    kFloat = 8,  // a float
    kText = 16,  // a str
    kOther = 32  // anything else (a list, a subclass, a huge int, an unencodable str)
};

// One value of a record. A text lives in its row's `texts`.
struct Cell {
    std::uint32_t column = 0;  // the book's column id (Columns)
    Kind kind = kNull;
    union {
        bool flag;             // kBool
        std::int64_t integer;  // kInt
        double number;         // kFloat
        struct {
            std::uint32_t offset, size;
        } text;  // kText: a UTF-8 slice of the row's texts
    };
    Cell() : integer(0) {}
};

// One record as captured.
struct Row {
    const void* record = nullptr;  // the dict it was read from (compared, never read)
    std::uint64_t version = 0;     // that dict's version tag when it was read
    // Unique among the rows a BookRows ever made: a text made from this row
    // stays right while a row of this serial stands in its place.
    std::uint64_t serial = 0;
    std::vector<Cell> cells;  // in the record's own key order
    std::string texts;        // the text values, one after another
    std::uint32_t shape = 0;  // its columns and their kinds (Columns::shape)

    std::string_view text_of(const Cell& cell) const { return {texts.data() + cell.text.offset, cell.text.size}; }
    // The cell of `column`, or nullptr when the record lacks that key.
    const Cell* find(std::uint32_t column) const;
};

// The columns of a record, in its key order, with the kind of each value.
// The records of a book mostly share one shape, so a frame of the book is
// made from its few shapes rather than from every value.
struct Shape {
    std::vector<std::uint32_t> columns;
    std::vector<std::uint8_t> kinds;
};

// Column names of a book, each given a stable id on first sight, and the
// shapes of its records, likewise.
class Columns {
public:
    std::uint32_t id_of(const std::string& name);
    // The id of the key at `place` of a record: records of one book list the
    // same key objects in the same order, so the id found for the object last
    // seen at that place is taken again when the object and its text are the
    // same (the text is compared: the object may have been freed and another
    // made at its address meanwhile).
    std::uint32_t id_at(std::size_t place, const void* key, std::string_view name);
    const std::string& name(std::uint32_t id) const { return names_[id]; }
    std::size_t size() const { return names_.size(); }
    // The id of `name`, or -1 when no record has had that key.
    long long find(const std::string& name) const;

    // The id of the shape of `cells`.
    std::uint32_t shape_of(const std::vector<Cell>& cells);
    const Shape& shape(std::uint32_t id) const { return shapes_[id]; }
    std::size_t shapes() const { return shapes_.size(); }

private:
    std::unordered_map<std::string, std::uint32_t> shape_ids_;
    std::vector<Shape> shapes_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<std::string> names_;
    std::vector<std::pair<const void*, std::uint32_t>> by_place_;  // never dereferenced
};

// What a book's own writers tell of their changes, so that a copy of the
// book need not look at every record while the writers are kept out: a mark
// of what was told so far, and later the places (in book order) of the
// records stored or changed since. (The order book's index keeps it:
// trader/orders/order_book_index.h.)
struct JournalMark {
    std::uint64_t generation = 0;
    std::uint64_t at = 0;
};

class WritersJournal {
public:
    virtual ~WritersJournal() = default;
    // What has been told so far. With the GIL.
    virtual JournalMark mark() const = 0;
    // True when the entries of `book` changed since `mark` only by stores
    // that were told (a key added, removed or given another record without
    // a word is seen): `places` then holds the places of the records stored
    // or changed in place since, in any order, perhaps repeated, and
    // record_at() gives the book's record at a place below its size. A
    // change in place counts when its writer told it. With the GIL and the
    // book's writers kept out.
    virtual bool told_since(PyObject* book, const JournalMark& mark, std::vector<std::size_t>& places) = 0;
    virtual PyObject* record_at(std::size_t place) const = 0;  // borrowed
};

class BookRows {
public:
    // Brings the copy in line with `book` (a dict, read in its order) and
    // returns the rows in book order. Call with the GIL held and the book's
    // writers kept out. Raises pybind11::error_already_set (TypeError) when a
    // record is not a dict; the copy is then as before.
    const std::vector<std::shared_ptr<Row>>& capture(PyObject* book);

    // The same, reading only the records that `journal` names as stored or
    // changed since `mark`, and those past the copy's end: the others are
    // taken as the copy holds them. For a copy that was brought in line with
    // the book (prefill) after `mark` was taken, so that what changed before
    // was read then. nullptr, with the copy as before, when the journal
    // cannot vouch for the book (capture() then serves). Same conditions as
    // capture().
    const std::vector<std::shared_ptr<Row>>* capture_told(PyObject* book, WritersJournal& journal,
                                                          const JournalMark& mark);

    // Reads ahead, without the book's writers kept out, the records that a
    // capture would read afresh, `slice` records at a time, calling
    // between() after each slice that read any (to let other threads run).
    // The records already copied are looked at for changes first.
    // The capture that follows checks every row again and reads only what
    // changed meanwhile, so the rows it returns are those of the book as it
    // then stands. Call with the GIL held; between() may release it, the
    // copy being left alone meanwhile.
    void prefill(PyObject* book, std::size_t slice, const std::function<void()>& between);

    // The same, without walking the book, where `journal` vouches for it
    // since `since`, a mark taken while the copy was in line with the book
    // (at a capture): reads the records it names, those past the copy's
    // end and those whose version moved. False, with nothing read, when the
    // journal cannot vouch (prefill() then serves). Same conditions as
    // prefill(), the book's writers not kept out.
    bool prefill_told(PyObject* book, WritersJournal& journal, const JournalMark& since, std::size_t slice,
                      const std::function<void()>& between);

    const std::vector<std::shared_ptr<Row>>& rows() const { return rows_; }
    // Each row's serial and shape, beside rows(), so that a write finds what
    // changed and the frame's columns without visiting every row.
    const std::vector<std::uint64_t>& serials() const { return row_serials_; }
    const std::vector<std::uint32_t>& shapes() const { return row_shapes_; }
    Columns& columns() { return columns_; }
    const Columns& columns() const { return columns_; }

    // Records read afresh by the last capture (the others were kept).
    std::size_t last_taken() const { return last_taken_; }

private:
    // A record to read into the row at `place`; one that `replaces` is read
    // even when the row was read from another record.
    struct Read {
        std::size_t place;
        pybind11::object record;
        bool replaces;
    };
    // The places below `count` whose record's version moved since its row
    // was read.
    std::vector<std::size_t> changed_rows(std::size_t count) const;
    void read_in_slices(const std::vector<Read>& reads, std::size_t slice, const std::function<void()>& between);

    std::shared_ptr<Row> read_record(PyObject* record);
    // Brings rows [from, to) in line with records [from, to), appending past
    // the end; the number read afresh.
    std::size_t refresh(const std::vector<PyObject*>& records, std::size_t from, std::size_t to);

    // Places of rows_ that match `records` from the start, by identity.
    std::size_t leading_matches(const std::vector<PyObject*>& records) const;
    void set_row(std::size_t place, std::shared_ptr<Row> row);
    void truncate(std::size_t size);
    Columns columns_;
    std::vector<std::shared_ptr<Row>> rows_;
    // Each row's record and version beside rows_, in one flat run, so that a
    // capture compares a busy day's book without visiting every row.
    std::vector<const void*> row_records_;
    std::vector<std::uint64_t> row_versions_;
    std::vector<std::uint64_t> row_serials_;
    std::vector<std::uint32_t> row_shapes_;
    std::uint64_t last_serial_ = 0;
    // A reference to each row's record: a record stays what its row points
    // at (an address is never taken again by another record while a row
    // names it), and a read ahead may look at its version without the GIL.
    std::vector<pybind11::object> row_holds_;
    std::size_t last_taken_ = 0;
};

}  // namespace fxlink::snapshots
