/*
 * Walks the replay's quote sources in step and turns their rows into plain quote maps. ReplayRows
 * holds one QuoteSource per source: next_step takes a row from each, and quote_at then makes the
 * k-th row a quote, through the shared QuoteMaker for value tuples or through quote_record for row
 * maps. Both helpers test a shortcut once against the slower way and keep the verdict: QuoteSource
 * on its first slice, QuoteMaker on the first quote of whichever source comes first. quote_at
 * reads the rows of the current step, so next_step must have returned true before it.
 */
#include "backtest/quote_source.h"

#include <pybind11/pybind11.h>

#include <cmath>
#include <utility>

#include "backtest/mapping_access.h"
#include "foundation/cpython_private.h"
#include "foundation/host.h"
#include "foundation/values.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::backtest {
namespace {

Owned call_method(PyObject* object, const char* name) {
    return Owned::steal(PyObject_CallMethod(object, name, nullptr));
}

Owned slice_of(PyObject* frame, Py_ssize_t offset) {
    // The length asked for is kSlice even at the end, where the frame cuts the slice short.
    return Owned::steal(PyObject_CallMethod(frame, "slice", "nn", offset, QuoteSource::kSlice));
}

// The rows of a source that is no plain frame: a frame's named rows, else
// the source's own iteration.
Owned rows_of(PyObject* source) {
    // This also serves frames that are not read by slices: subclasses, frames with object columns
    // and those without an id column.
    if (PyObject_HasAttrString(source, "iter_rows")) {
        py::object rows = py::handle(source).attr("iter_rows")("named"_a = true);
        return Owned::steal(PyObject_GetIter(rows.ptr()));
    }
    return Owned::steal(PyObject_GetIter(source));
}

bool is_plain_frame(PyObject* source) {
    py::object frame_type = host().polars.attr("DataFrame");
    // The exact type is asked for, so a subclass of the frame goes through its own iteration.
    if (Py_TYPE(source) != reinterpret_cast<PyTypeObject*>(frame_type.ptr())) return false;
    py::object object_type = host().polars.attr("Object");
    py::object dtypes = py::handle(source).attr("dtypes");
    const int has_object = PySequence_Contains(dtypes.ptr(), object_type.ptr());
    if (has_object < 0) throw py::error_already_set();
    return has_object == 0;
}

// The same values of the same types (a NaN matching a NaN).
bool same_typed_value(PyObject* a, PyObject* b) {
    if (a == b) return true;
    // Python holds 1, 1.0 and True to be equal, so equality alone would accept a column listing
    // that changes a value's type.
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyFloat_CheckExact(a) && std::isnan(PyFloat_AS_DOUBLE(a)) && std::isnan(PyFloat_AS_DOUBLE(b))) return true;
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// The same keys in the same order, each value the same object or equal.
bool same_map(PyObject* a, PyObject* b) {
    if (!PyDict_CheckExact(a) || !PyDict_CheckExact(b) || PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    // Both maps are walked in insertion order, so equal keys in another order count as a
    // difference. The equal sizes checked above make both walks end together.
    while (PyDict_Next(a, &pa, &ka, &va) && PyDict_Next(b, &pb, &kb, &vb)) {
        for (auto [x, y] : {std::pair{ka, kb}, std::pair{va, vb}}) {
            // One NaN object carried into both maps passes here by identity; two separate NaN
            // objects compare unequal and make the maps differ.
            if (x == y) continue;
            const int eq = PyObject_RichCompareBool(x, y, Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq == 0) return false;
        }
    }
    return true;
}

// `map` with the row's values written under the source's columns.
void write_row(PyObject* map, const QuoteSource& source, PyObject* row) {
    PyObject* columns = source.columns();
    const Py_ssize_t n = PyList_GET_SIZE(columns);
    // The tuple is read without a range check, so it must have a value for each column. next()
    // sees to that, by a size check on rows and by building its own tuples from one list per
    // column.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyDict_SetItem(map, PyList_GET_ITEM(columns, i), PyTuple_GET_ITEM(row, i)) < 0)
            throw py::error_already_set();
}

Owned row_map(const QuoteSource& source, PyObject* row) {
    Owned map = Owned::steal(cpython::new_dict_for(PyList_GET_SIZE(source.columns())));
    write_row(map.get(), source, row);
    return map;
}

}  // namespace

QuoteSource::QuoteSource(PyObject* source) {
    if (is_plain_frame(source)) {
        Owned names = Owned::steal(PyObject_GetAttrString(source, "columns"));
        columns_ = Owned::steal(PySequence_List(names.get()));
        Owned height = Owned::steal(PyObject_GetAttrString(source, "height"));
        height_ = PyLong_AsSsize_t(height.get());
        if (height_ == -1 && PyErr_Occurred()) throw py::error_already_set();
        const Py_ssize_t n = PyList_GET_SIZE(columns_.get());
        // The search stops at the first match, and id_column_ stays -1 when there is none.
        for (Py_ssize_t i = 0; i < n && id_column_ < 0; ++i) {
            const int same = PyObject_RichCompareBool(PyList_GET_ITEM(columns_.get(), i), keys::InstrumentID, Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same == 1) id_column_ = i;
        }
        if (id_column_ >= 0) {
            // Setting frame_ is what makes tuples() true, so it waits until the id column is
            // known: id_of indexes with id_column_ unchecked.
            frame_ = Owned::borrow(source);
            listed_frame();
            return;
        }
        // Without an id column its rows fail as row maps do.
    }
    rows_ = rows_of(source);
}

Owned QuoteSource::next() {
    if (!tuples()) {
        PyObject* row = PyIter_Next(rows_.get());
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // them apart.
        if (row == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return row == nullptr ? Owned() : Owned::steal(row);
    }
    // The current slice is used up, or none has been read yet, since both counters start at 0.
    if (at_ >= slice_size_) {
        if (offset_ >= height_) return Owned();
        next_slice();
        if (slice_size_ == 0) return Owned();
    }
    const Py_ssize_t at = at_++;
    if (by_lists_) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(lists_.size());
        // The columns are turned back into a tuple in column order, so callers see the same row
        // shape whichever way the slice was read.
        Owned row = Owned::steal(PyTuple_New(n));
        for (Py_ssize_t j = 0; j < n; ++j)
            PyTuple_SET_ITEM(row.get(), j, Py_NewRef(PyList_GET_ITEM(lists_[j].get(), at)));
        return row;
    }
    PyObject* row = PyList_GET_ITEM(slice_.get(), at);
    if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != PyList_GET_SIZE(columns_.get())) {
        PyErr_SetString(PyExc_TypeError, "a frame row does not match the frame's columns");
        throw py::error_already_set();
    }
    // The row gets its own reference, because it must outlive the slice list that the next slice
    // replaces.
    return Owned::borrow(row);
}

// The frame whose columns are listed: the frame itself, its microsecond
// datetime columns taken as their ticks.
void QuoteSource::listed_frame() {
    Owned dtypes = Owned::steal(PyObject_GetAttrString(frame_.get(), "dtypes"));
    const Py_ssize_t n = PyList_GET_SIZE(columns_.get());
    listed_ = Owned::borrow(frame_.get());
    // Returning here leaves ticks_ empty. load_lists then refuses on the size mismatch, and the
    // frame is read through its rows.
    if (!PyList_CheckExact(dtypes.get()) || PyList_GET_SIZE(dtypes.get()) != n) return;
    py::list physical;
    for (Py_ssize_t j = 0; j < n; ++j) {
        const bool ticks = FrameDatetimes::converts(PyList_GET_ITEM(dtypes.get(), j));
        ticks_.push_back(ticks);
        if (ticks)
            physical.append(
                host().polars.attr("col")(py::handle(PyList_GET_ITEM(columns_.get(), j))).attr("to_physical")());
    }
    // The tick columns replace those of the same name in place, so the column order still fits
    // columns_. frame_ itself stays unchanged for load_rows.
    if (!physical.empty()) listed_ = Owned::of(frame_.handle().attr("with_columns")(physical));
}

// The slice's column values, `size` of each; false when the listed frame's
// slice does not give them (its datetimes included).
bool QuoteSource::load_lists(Py_ssize_t size) {
    lists_.clear();
    Owned part = slice_of(listed_.get(), offset_);
    Owned series = call_method(part.get(), "get_columns");
    const Py_ssize_t n = PyList_GET_SIZE(columns_.get());
    if (!PyList_CheckExact(series.get()) || PyList_GET_SIZE(series.get()) != n ||
        static_cast<Py_ssize_t>(ticks_.size()) != n)
        return false;
    for (Py_ssize_t j = 0; j < n; ++j) {
        lists_.push_back(call_method(PyList_GET_ITEM(series.get(), j), "to_list"));
        PyObject* values = lists_.back().get();
        // next() and lists_match index these lists unchecked, so each must have exactly the
        // expected length.
        if (!PyList_CheckExact(values) || PyList_GET_SIZE(values) != size) return false;
        // The ticks are turned into datetimes within the list. A failure here refuses the whole
        // slice and may leave lists_ partly filled, which next_slice clears.
        if (ticks_[j] && !datetimes_.convert(values)) return false;
    }
    return true;
}

// True when the column lists give the slice's rows' values, in their types.
bool QuoteSource::lists_match() const {
    PyObject* rows = slice_.get();
    const Py_ssize_t size = PyList_GET_SIZE(rows), n = static_cast<Py_ssize_t>(lists_.size());
    // Entry i of column list j must match value j of row i, over the whole slice.
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* row = PyList_GET_ITEM(rows, i);
        if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != n) return false;
        for (Py_ssize_t j = 0; j < n; ++j)
            if (!same_typed_value(PyTuple_GET_ITEM(row, j), PyList_GET_ITEM(lists_[j].get(), i))) return false;
    }
    return true;
}

// The frame slice's rows.
void QuoteSource::load_rows() {
    // The rows come from frame_, not listed_, so their datetimes are the frame's own values and
    // not ticks.
    Owned part = slice_of(frame_.get(), offset_);
    slice_ = call_method(part.get(), "rows");
    if (!PyList_CheckExact(slice_.get())) {
        PyErr_SetString(PyExc_TypeError, "a frame's rows() gave no list");
        throw py::error_already_set();
    }
    slice_size_ = PyList_GET_SIZE(slice_.get());
}

// Reads the next slice, by its columns when they serve.
void QuoteSource::next_slice() {
    // A frame of 1300 rows gives slices of 512, 512 and 276.
    const Py_ssize_t left = height_ - offset_;
    const Py_ssize_t size = left < kSlice ? left : kSlice;
    if (!checked_) {
        checked_ = true;
        load_rows();
        // The order of the tests matters: lists_match reads the lists up to the number of rows,
        // which is within range only once the row count equals size and load_lists has checked
        // each list against it.
        columnar_ = slice_size_ == size && load_lists(size) && lists_match();
        by_lists_ = columnar_;
        if (!columnar_) lists_.clear();
    } else if (columnar_ && load_lists(size)) {
        slice_.reset();
        slice_size_ = size;
        by_lists_ = true;
    } else {
        // A later slice whose columns fail is read by rows, but columnar_ stays true, so the next
        // slice tries its columns again.
        lists_.clear();
        load_rows();
        by_lists_ = false;
    }
    // The offset moves by a full slice even after a short one: with 1300 rows it ends at 1536,
    // which next() sees as past the height.
    offset_ += kSlice;
    at_ = 0;
}

Owned quote_record(PyObject* row) {
    py::object record = host().Quote();
    // A null row leaves the record as created, which is how the template of empty fields is
    // obtained.
    if (row != nullptr) record = record.attr("update")(py::handle(row));
    return Owned::of(record.attr("to_dict")());
}

Owned QuoteMaker::from_tuple(const QuoteSource& source, PyObject* row) {
    if (!checked_) return first(source, row);
    if (!fast_) {
        Owned map = row_map(source, row);
        return quote_record(map.get());
    }
    return merged(source, row);
}

Owned QuoteMaker::merged(const QuoteSource& source, PyObject* row) const {
    // The template is copied for each quote, so one row's values never show up in another's.
    // Writing over an existing key keeps its place, and columns that the template lacks go to the
    // end.
    Owned quote = Owned::steal(PyDict_Copy(template_.get()));
    write_row(quote.get(), source, row);
    return quote;
}

Owned QuoteMaker::first(const QuoteSource& source, PyObject* row) {
    Owned map = row_map(source, row);
    Owned quote = quote_record(map.get());
    Owned empty = quote_record(nullptr);
    // The shortcut needs an exact dict, since PyDict_Copy and the ordered walk in same_map work on
    // dicts.
    fast_ = PyDict_CheckExact(empty.get());
    if (fast_) {
        // The template must be in place before merged() is called, because that copies it.
        template_ = std::move(empty);
        Owned fast = merged(source, row);
        fast_ = same_map(quote.get(), fast.get());
    }
    checked_ = true;
    // The quote made through the record is returned whatever the comparison says, so the first
    // quote never depends on the shortcut.
    return quote;
}

ReplayRows::ReplayRows(PyObject* quote_dfs) {
    Owned all = Owned::steal(PyObject_GetIter(quote_dfs));
    while (PyObject* source = PyIter_Next(all.get())) {
        Owned held = Owned::steal(source);
        // The source takes the references it needs for itself, so held may drop its own at the end
        // of the pass.
        sources_.emplace_back(held.get());
    }
    // The loop also ends when the iterator fails, and that error must not pass for a shorter list
    // of sources.
    if (PyErr_Occurred()) throw py::error_already_set();
}

bool ReplayRows::next_step() {
    rows_.clear();
    for (QuoteSource& source : sources_) {
        Owned row = source.next();
        // The sources before this one have already moved on by a row, and that row is dropped with
        // the incomplete step.
        if (!row) break;
        rows_.push_back(std::move(row));
    }
    // With three sources and the second at its end, one row was read, 1 < 3, and the replay is
    // over. No sources at all would give 0 < 0, which is false, so that case is tested separately
    // or the steps would never end.
    if (sources_.empty() || rows_.size() < sources_.size()) {
        rows_.clear();
        return false;
    }
    // Only complete steps are counted, so last_step_rows_ keeps the size of the last full step
    // after the replay ends.
    ++steps_;
    last_step_rows_ = static_cast<Py_ssize_t>(rows_.size());
    return true;
}

Owned ReplayRows::quote_at(std::size_t k) {
    // k must be below size(); neither vector checks it.
    const QuoteSource& source = sources_[k];
    PyObject* row = rows_[k].get();
    if (source.tuples()) {
        // The id is tested before any record is made, so a row without an instrument costs no
        // conversion and is not used for the maker's first comparison.
        if (values::is_none_or_empty_text(source.id_of(row))) return Owned();
        return maker_.from_tuple(source, row);
    }
    if (values::is_none_or_empty_text(item(row, keys::InstrumentID).ptr())) return Owned();
    return quote_record(row);
}

}  // namespace fxlink::backtest
