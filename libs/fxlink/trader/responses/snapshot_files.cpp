/*
 * Builds a polars frame from a book (a dict of record dicts), keeps it in the session state and
 * writes it out as CSV. The path runs from book_frame through an optional sort to
 * write_snapshot_frame, which makes the text with write_frame_csv and hands it to the atomic
 * writer. Build and sort errors are caught in the snapshot functions and logged through
 * log_failure; a write error becomes text that the file's reporter turns into a log line or into
 * nothing. The order, trade and detail snapshots also clear a stale flag that goes with the stored
 * frame.
 */
#include "trader/responses/snapshot_files.h"

#include <mutex>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/error_boundary.h"
#include "foundation/frame_terms.h"
#include "foundation/held_walk.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/responses/frame_helpers.h"
#include "trader/responses/snapshot_writes.h"
#include "trader/session/session_log.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::responses {
namespace {

py::handle key_handle(PyObject* k) { return py::handle(k); }

// The key's text with every blank removed.
py::object stripped_text(py::handle name) {
    // The cast comes first because the str functions of polars work on text columns only, and a
    // key may be held as a number. " 1 2" becomes "12".
    return frames::col(name)
        .attr("cast")(frames::polars().attr("String"))
        .attr("str")
        .attr("replace_all")(" ", "", "literal"_a = true);
}

// The sort expression of one key column: whole numbers when every value reads
// as one, otherwise the blank-stripped text, so the order stays defined.
py::object sort_key(const py::object& frame, py::handle name, bool strip_blanks) {
    py::object source = strip_blanks ? stripped_text(name) : frames::col(name);
    py::object as_number = source.attr("cast")(frames::polars().attr("Int64"));
    try {
        // A trial run whose result is thrown away: the cast is strict by default and raises on a
        // value that is not a whole number. As numbers 9 sorts before 10, while as text "10" sorts
        // before "9".
        frame.attr("select")(as_number);
        return as_number;
    } catch (py::error_already_set& e) {
        // A missing column is passed on at once, since the text form needs the same column; other
        // errors lead to the text fallback.
        if (e.matches(frames::polars().attr("exceptions").attr("ColumnNotFoundError"))) throw;
    }
    return stripped_text(name);
}

// Each pair is a column name and whether its blanks are removed before the number cast. Nulls come
// first, and rows equal in every key keep the order they had in the frame.
py::object sort_by_keys(const py::object& frame, std::initializer_list<std::pair<PyObject*, bool>> keys_in_order) {
    py::list expressions;
    for (const auto& [name, strip] : keys_in_order) expressions.append(sort_key(frame, key_handle(name), strip));
    return frame.attr("sort")(expressions, "nulls_last"_a = false, "maintain_order"_a = true);
}

// A log line; one that cannot be written is shown on the console. The
// caller goes on in both cases.
void log_snapshot_line(PipelineState& st, const std::string& line) {
    try {
        session_log(st, line);
    } catch (py::error_already_set&) {
        // The line goes in as an argument, so a percent sign in a path or error text is not read
        // as a format directive.
        PySys_WriteStderr("%s", line.c_str());
    }
}

// One log line naming the file and the error.
void log_failure(PipelineState& st, const std::string& path, py::error_already_set& failure) {
    log_snapshot_line(st, snapshots::failure_line(path, boundary::error_text(failure)));
}

}  // namespace

std::string snapshot_path(TraderSession& st, const char* name) {
    return py::str(st.log_dir).cast<std::string>() + "/" + name;
}

py::object book_frame(PyObject* book) {
    py::object p = frames::polars();
    PyObject* records = PyDict_Values(book);
    if (records == nullptr) throw py::error_already_set();
    // The new list holds its own reference to each record, so the records stay alive and the loop
    // is unaffected if the book changes meanwhile.
    py::list rows = py::reinterpret_steal<py::list>(records);

    py::dict position;  // column name -> index
    std::vector<py::object> names;
    std::vector<py::list> columns;
    // When a record starts, every column holds exactly `row` values. The two padding steps below
    // keep this true, as polars needs columns of equal length.
    Py_ssize_t row = 0;
    for (py::handle record : rows) {
        if (!PyDict_Check(record.ptr())) {
            PyErr_Format(PyExc_TypeError, "a book record is %.100s, not a dict", Py_TYPE(record.ptr())->tp_name);
            throw py::error_already_set();
        }
        // Hashing a field's name can run Python code that edits the record.
        size_t nth = 0;
        for (auto [held_name, held_value] : walks::dict_items(record)) {
            PyObject* name = held_name.ptr();
            PyObject* value = held_value.ptr();
            // The records of a book mostly hold the same keys in the same
            // order: the nth key is then the nth column's, found without a
            // lookup.
            const size_t at = nth++;
            // Names are compared by identity, which needs no hashing. An equal name held as a
            // different object falls through to the lookup and reaches the same column there.
            if (at < names.size() && names[at].ptr() == name) {
                if (PyList_Append(columns[at].ptr(), value) < 0) throw py::error_already_set();
                continue;
            }
            PyObject* found = PyDict_GetItemWithError(position.ptr(), name);
            // Null means either an unknown name or a failed lookup; only the error indicator tells
            // them apart.
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            size_t index;
            if (found == nullptr) {
                index = columns.size();
                position[py::handle(name)] = py::int_(index);
                names.push_back(py::reinterpret_borrow<py::object>(name));
                py::list filled;
                // A column first met in this record gets a null for each earlier one. With {a: 1}
                // then {b: 2}, b starts as [None] and becomes [None, 2], and the padding after the
                // record turns a from [1] into [1, None].
                for (Py_ssize_t i = 0; i < row; ++i) filled.append(py::none());
                columns.push_back(filled);
            } else {
                index = PyLong_AsSize_t(found);
            }
            if (PyList_Append(columns[index].ptr(), value) < 0) throw py::error_already_set();
        }
        ++row;
        for (py::list& column : columns)
            if (PyList_GET_SIZE(column.ptr()) < row) column.append(py::none());
    }
    py::list series;
    // With strict off, polars finds a common type for mixed values such as 1 and 2.5 where it
    // would otherwise raise.
    for (size_t i = 0; i < columns.size(); ++i)
        series.append(p.attr("Series")(names[i], columns[i], "strict"_a = false));
    return p.attr("DataFrame")(series);
}

void write_frame_csv(const py::object& frame, const std::string& path, EmptyTexts empty_texts) {
    py::object p = frames::polars();
    // polars quotes an empty text; as a null it is an empty field.
    py::object written =
        empty_texts == EmptyTexts::Quoted
            ? frame
            : frame.attr("with_columns")(p.attr("col")(p.attr("String")).attr("replace")("", py::none()));
    // Without a target polars returns the CSV as one string, so an error in making the text comes
    // before the file is touched.
    py::str text = written.attr("write_csv")(py::none(), "include_header"_a = true, "line_terminator"_a = "\n");
    Py_ssize_t size = 0;
    // The bytes belong to `text`, which must stay alive until the write below is done.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    files::write_atomically(path, std::string_view(utf8, static_cast<std::size_t>(size)));
}

// Blanks are dropped from TradeID before comparing, so " 12" and "12" tie. Without all_keys such
// ties keep the frame's order even when their Direction differs.
py::object sort_position_details(const py::object& frame, bool all_keys) {
    if (!all_keys) return sort_by_keys(frame, {{keys::OpenDate, false}, {keys::TradeID, true}});
    return sort_by_keys(frame, {{keys::OpenDate, false}, {keys::TradeID, true}, {keys::Direction, true}});
}

// The short order leaves TradeID out and goes by ComTradeID alone within one OpenDate.
py::object sort_combination_details(const py::object& frame, bool all_keys) {
    if (!all_keys) return sort_by_keys(frame, {{keys::OpenDate, false}, {keys::ComTradeID, true}});
    return sort_by_keys(
        frame, {{keys::OpenDate, false}, {keys::TradeID, true}, {keys::ComTradeID, true}, {keys::Direction, true}});
}

py::object order_frame(PyObject* book) { return book_frame(book); }

py::object trade_frame(PyObject* book, bool keep_latest_per_trade, py::object* store) {
    const bool rows = PyDict_GET_SIZE(book) > 0;
    py::object built = book_frame(book);
    // An empty book gives a frame without columns, on which unique would fail for its missing
    // subset columns.
    if (keep_latest_per_trade && rows) {
        py::list subset;
        for (PyObject* k : {keys::InstrumentID, keys::Direction, keys::TradeID}) subset.append(key_handle(k));
        // If one trade has rows at places 0 and 2 of the book, only the row at 2 is left.
        built = built.attr("unique")("subset"_a = subset, "keep"_a = "last", "maintain_order"_a = true);
    }
    if (store != nullptr) *store = built;
    if (!rows) return built;
    return sort_by_datetime(built, py::reinterpret_borrow<py::object>(keys::TradeDate),
                            py::reinterpret_borrow<py::object>(keys::TradeTime));
}

py::object sorted_frame(PyObject* book, DetailBook kind, bool all_keys, py::object* store) {
    py::object frame = book_frame(book);
    if (store != nullptr) *store = frame;
    // Without columns there is no key to sort by, and the sort would raise.
    if (PyDict_GET_SIZE(book) == 0) return frame;
    return kind == DetailBook::PositionDetails ? sort_position_details(frame, all_keys)
                                               : sort_combination_details(frame, all_keys);
}

namespace {

snapshots::SessionSnapshots& files_of(PipelineState& st) { return *st.snapshots; }

// Writes `frame` (without the column `dropped`, when given and present) to
// `path`; a failure is logged once, until a write succeeds again. With
// `file`, the write holds the file's mutex (the caller holds data_lock) and
// is reported through it.
void write_snapshot_frame(PipelineState& st, const py::object& frame, PyObject* dropped, const std::string& path,
                          snapshots::SnapshotFile* file) {
    // Declared outside the block so that the log line is written after the file's mutex is
    // released.
    std::string line;
    {
        std::unique_lock<gil::GilMutex> hold;
        if (file != nullptr) hold = std::unique_lock<gil::GilMutex>(file->mutex());
        std::string error;
        try {
            // With strict off, dropping a column that the frame lacks is no error. The drop
            // returns a new frame, so the stored one keeps the column.
            write_frame_csv(dropped == nullptr ? frame : frame.attr("drop")(key_handle(dropped), "strict"_a = false),
                            path);
        } catch (py::error_already_set& e) {
            error = boundary::error_text(e);
        }
        // Reached after a failed write too, and still under the mutex.
        if (file != nullptr) file->on_disk_known = false;  // the snapshot writer's next write writes its text
        // An empty `error` reports a success. A write without a SnapshotFile is tracked by its
        // path in other_files.
        line = file != nullptr ? file->report(error) : files_of(st).other_files.report(path, error);
    }
    if (!line.empty()) log_snapshot_line(st, line);
}

// The end of the order and trade snapshots, once the book has records:
// before_write() (which runs also when the frame could not be built), then
// the frame written.
void finish_snapshot(PipelineState& st, bool rows, const py::object& frame, PyObject* dropped, const std::string& path,
                     snapshots::SnapshotFile& file, const BeforeWrite& before_write) {
    if (!rows) return;
    if (before_write) before_write();
    // A null frame means that the build or the sort failed and was already logged.
    if (!frame) return;
    write_snapshot_frame(st, frame, dropped, path, &file);
}

}  // namespace

void order_snapshot(PipelineState& st, const std::string& path, const BeforeWrite& before_write) {
    const bool rows = values::truthy(st.OrderDict);
    py::object frame;
    try {
        frame = order_frame(st.OrderDict.ptr());
        st.OrderData = frame;
        // Cleared only once OrderData holds the new frame; a failed build leaves both the flag and
        // the old frame as they were.
        files_of(st).order_frame_stale.store(false);
    } catch (py::error_already_set& e) {
        log_failure(st, path, e);
    }
    finish_snapshot(st, rows, frame, keys::trades_list, path, files_of(st).order, before_write);
}

void trade_snapshot(PipelineState& st, const std::string& path, bool keep_latest_per_trade,
                    const BeforeWrite& before_write) {
    const bool rows = values::truthy(st.TradeDict);
    py::object frame;
    files_of(st).trade_frame_stale.store(false);
    try {
        // TradeData is handed in as the store, so it already holds the unsorted frame if the sort
        // by date and time fails.
        frame = trade_frame(st.TradeDict.ptr(), keep_latest_per_trade, &st.TradeData);
        st.TradeData = frame;
    } catch (py::error_already_set& e) {
        frame = py::object();
        log_failure(st, path, e);
    }
    finish_snapshot(st, rows, frame, nullptr, path, files_of(st).trade, before_write);
}

namespace {

// A detail book's snapshot: the frame (kept in `data`, unsorted first when
// `store_unsorted`), sorted and written when the book has records.
void sorted_snapshot(PipelineState& st, const py::object& book, py::object& data, std::atomic<bool>& stale,
                     DetailBook kind, bool all_keys, const std::string& path, bool store_unsorted,
                     snapshots::SnapshotFile* file) {
    const bool rows = values::truthy(book);
    stale.store(false);
    py::object frame;
    try {
        // If the sort fails, `data` holds the unsorted frame with store_unsorted and its previous
        // frame without it.
        frame = sorted_frame(book.ptr(), kind, all_keys, store_unsorted ? &data : nullptr);
        // For an empty book `data` is replaced only through store_unsorted, and the file keeps its
        // last contents.
        if (!rows) return;
        data = frame;
    } catch (py::error_already_set& e) {
        log_failure(st, path, e);
        return;
    }
    // Outside the try block because write_snapshot_frame turns Python errors of the write into its
    // own report.
    write_snapshot_frame(st, frame, nullptr, path, file);
}

}  // namespace

void position_detail_snapshot(PipelineState& st, const std::string& path, bool store_unsorted, bool all_keys,
                              snapshots::SnapshotFile* file) {
    sorted_snapshot(st, st.PositionDetailDict, st.PositionDetailData, files_of(st).detail_frame_stale,
                    DetailBook::PositionDetails, all_keys, path, store_unsorted, file);
}

// Always stores the unsorted frame first, so an emptied book leaves a frame without columns in
// PositionCombineDetailData.
void combination_detail_snapshot(PipelineState& st, const std::string& path, bool all_keys,
                                 snapshots::SnapshotFile* file) {
    sorted_snapshot(st, st.PositionCombineDetailDict, st.PositionCombineDetailData, files_of(st).combine_frame_stale,
                    DetailBook::Combinations, all_keys, path, true, file);
}

void position_snapshot(PipelineState& st, const std::string& path) {
    py::object frame;
    {
        // The lock covers reading the book and storing the frame. The frame has its own copy of
        // the values, so later changes to PositionDict do not reach the file being written.
        DataLock lock(st);
        const bool rows = values::truthy(st.PositionDict);
        try {
            frame = book_frame(st.PositionDict.ptr());
            st.PositionData = frame;
        } catch (py::error_already_set& e) {
            log_failure(st, path, e);
            return;
        }
        if (!rows) return;
    }
    write_snapshot_frame(st, frame, nullptr, path, nullptr);
}

}  // namespace fxlink::trader::responses
