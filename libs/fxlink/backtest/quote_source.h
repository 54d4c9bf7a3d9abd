// The replay's quote sources: the engine's quote_dfs walked one row of each
// source per step, and each row made a QuoteRecord (a new Quote record
// updated with the row, in plain-map form). Every reference is an Owned: a
// feeder that the interpreter cuts off at exit frees none of them there.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <vector>

#include "backtest/frame_datetimes.h"
#include "foundation/owned.h"

namespace fxlink::backtest {

// One quote source. A polars frame (without object columns) that has an
// InstrumentID column is read in slices of kSlice rows, as the frame's own
// row iteration reads it, and its rows are value tuples in column order; any
// other source yields row maps through its own iteration. A frame's slices
// are read column by column (microsecond datetimes from their ticks) when
// its first slice gives the same values that way as through its rows, and
// through its rows otherwise (and for a slice whose datetimes cannot be
// made here).
class QuoteSource {
public:
    static constexpr Py_ssize_t kSlice = 512;  // the frame iteration's own buffer size

    explicit QuoteSource(PyObject* source);

    // True when the rows are value tuples in the order of columns().
    bool tuples() const { return static_cast<bool>(frame_); }
    PyObject* columns() const { return columns_.get(); }
    // The InstrumentID (borrowed) of a value tuple.
    PyObject* id_of(PyObject* row) const { return PyTuple_GET_ITEM(row, id_column_); }

    // The next row, or an empty Owned at the end. Throws
    // pybind11::error_already_set.
    Owned next();

private:
    void listed_frame();
    bool load_lists(Py_ssize_t size);
    bool lists_match() const;
    void load_rows();
    void next_slice();

    Owned frame_;               // the frame read by slices
    Owned listed_;              // the frame whose columns are listed (datetimes as ticks)
    Owned columns_;             // list of column names
    Owned rows_;                // the row iterator of a source that is no plain frame
    Owned slice_;               // the current slice's rows, when read by rows
    std::vector<Owned> lists_;  // the current slice's column values, when read by columns
    std::vector<bool> ticks_;   // per column: listed as microsecond ticks
    FrameDatetimes datetimes_;
    Py_ssize_t id_column_ = -1, height_ = 0, offset_ = 0, slice_size_ = 0, at_ = 0;
    bool checked_ = false, columnar_ = false, by_lists_ = false;
};

// QuoteRecords of value tuples: a copy of an empty Quote record's fields with
// the row's values written over them, which is what updating a new record
// with the row and taking its plain map gives. The first quote is made both
// ways and compared; should the two differ (a record class that does more
// than merge), every quote is made through the record.
class QuoteMaker {
public:
    Owned from_tuple(const QuoteSource& source, PyObject* row);

private:
    Owned first(const QuoteSource& source, PyObject* row);
    Owned merged(const QuoteSource& source, PyObject* row) const;

    Owned template_;  // an empty record's plain map
    bool checked_ = false, fast_ = false;
};

// A QuoteRecord from a row map: a new Quote record updated with the row, as
// a plain map.
Owned quote_record(PyObject* row);

// The replay's steps: one row of each source per step, until any source has
// no further row.
class ReplayRows {
public:
    explicit ReplayRows(PyObject* quote_dfs);

    // Reads the next step's rows; false (and no rows) when a source has none.
    bool next_step();
    std::size_t size() const { return rows_.size(); }
    // The QuoteRecord of the current step's k-th row, or an empty Owned when
    // its InstrumentID is empty (None or the empty text).
    Owned quote_at(std::size_t k);
    // Steps read so far, and the rows of the last step read (0 before any).
    long steps() const { return steps_; }
    Py_ssize_t last_step_rows() const { return last_step_rows_; }

private:
    std::vector<QuoteSource> sources_;
    std::vector<Owned> rows_;
    QuoteMaker maker_;
    long steps_ = 0;
    Py_ssize_t last_step_rows_ = 0;
};

}  // namespace fxlink::backtest
