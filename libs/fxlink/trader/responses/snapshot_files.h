// CSV snapshots of the books in the frame library's form: the frame of a
// book, the sort orders of the detail books, the CSV file form, and the
// snapshot rules that the response processor applies (and the snapshot
// writer, for books its native form leaves to this one). Callers hold
// data_lock. A snapshot that cannot be built, sorted or written logs one line
// naming the file and the error, leaves the file as it was and returns: it
// never ends the session. Writes of the files that the snapshot writer also
// writes hold that file's mutex (snapshot_writes.h).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "trader/session/pipeline_state.h"
#include "trader/session/session_state.h"

namespace fxlink::snapshots {
class SnapshotFile;
}

namespace fxlink::trader::responses {

// File names in the log directory.
inline constexpr const char* kOrderCsv = "order.csv";
inline constexpr const char* kTradeCsv = "trade.csv";
inline constexpr const char* kPositionDetailCsv = "positiondetail.csv";
inline constexpr const char* kPositionDetailTradeCsv = "positiondetailtrade.csv";
inline constexpr const char* kPositionCombineCsv = "positioncombine.csv";
inline constexpr const char* kPositionCombineTradeCsv = "positioncombinetrade.csv";
inline constexpr const char* kPositionsCsv = "positions.csv";

// {_logfile}/{name}.
std::string snapshot_path(TraderSession& st, const char* name);

// The frame of a book's records (the values of `book`, a dict, in book
// order): one column per key in order of first appearance, each column's type
// decided from every record (integers and floats mixed give floats), null
// where a record lacks the key. An empty book gives a frame without columns.
pybind11::object book_frame(PyObject* book);

// How write_frame_csv writes an empty text: as an empty field, as it writes
// a null (the snapshots), or as a quoted empty field "", which a reader
// tells apart from a null (a file that is read back).
enum class EmptyTexts { AsNulls, Quoted };

// Writes `frame` as CSV (UTF-8, header row, "\n" line ends, fields quoted
// only when they hold a comma, a quote or a line break, or are empty texts
// written Quoted; nulls as empty fields) through the atomic-write helper, so
// a reader never sees a half-written file. Raises
// pybind11::error_already_set; the target is then untouched.
void write_frame_csv(const pybind11::object& frame, const std::string& path,
                     EmptyTexts empty_texts = EmptyTexts::AsNulls);

// The rows of a position-detail frame ordered by OpenDate, TradeID and
// Direction, and of a combination-detail frame by OpenDate, TradeID,
// ComTradeID and Direction, each key read as a whole number once its blanks
// are removed (OpenDate as held); a key that does not read as whole numbers
// sorts by its blank-stripped text. Without `all_keys` (the backtest's
// order) details sort by OpenDate and TradeID, combination details by
// OpenDate and ComTradeID. The keys are sort expressions, so every column of
// the frame survives. Raises pybind11::error_already_set (a missing key
// column).
pybind11::object sort_position_details(const pybind11::object& frame, bool all_keys = true);
pybind11::object sort_combination_details(const pybind11::object& frame, bool all_keys = true);

// The frames of the snapshots, from a book (a dict): the order book's; the
// trade book's (only the latest row of each InstrumentID, Direction and
// TradeID with `keep_latest_per_trade`), sorted by TradeDate and TradeTime
// when it has rows; a detail book's, sorted when it has rows. Where given,
// `store` receives the frame before its sort (a sort that fails leaves it
// there). Raise pybind11::error_already_set.
enum class DetailBook { PositionDetails, Combinations };
pybind11::object order_frame(PyObject* book);
pybind11::object trade_frame(PyObject* book, bool keep_latest_per_trade, pybind11::object* store = nullptr);
pybind11::object sorted_frame(PyObject* book, DetailBook kind, bool all_keys, pybind11::object* store = nullptr);

// Runs between building a snapshot's frame and writing its file, when the
// book has records (the answer branches push the book there).
using BeforeWrite = std::function<void()>;

// Order snapshot: _OrderData becomes the frame of _OrderDict; when it has
// rows, `before_write` runs and the file is written without `trades_list`.
void order_snapshot(PipelineState& st, const std::string& path, const BeforeWrite& before_write = {});

// Trade snapshot: _TradeData becomes the frame of _TradeDict (with
// `keep_latest_per_trade`, only the latest row in book order of each
// InstrumentID, Direction and TradeID); when it has rows they are sorted by
// TradeDate and TradeTime and stored, `before_write` runs, and the file is
// written.
void trade_snapshot(PipelineState& st, const std::string& path, bool keep_latest_per_trade,
                    const BeforeWrite& before_write = {});

// Position-detail snapshot: the frame of _PositionDetailDict, sorted when it
// has rows, stored in _PositionDetailData and written when it has rows. With
// `store_unsorted` the unsorted frame is stored first. `all_keys` as for
// sort_position_details.
// With `file`, the write holds that file's mutex and is reported through it.
void position_detail_snapshot(PipelineState& st, const std::string& path, bool store_unsorted, bool all_keys = true,
                              snapshots::SnapshotFile* file = nullptr);

// Combination-detail snapshot: _PositionCombineDetailData becomes the frame
// of _PositionCombineDetailDict, then, when it has rows, the sorted frame,
// which is written. `all_keys` as for sort_combination_details.
void combination_detail_snapshot(PipelineState& st, const std::string& path, bool all_keys = true,
                                 snapshots::SnapshotFile* file = nullptr);

// Position snapshot: _PositionData becomes the frame of _PositionDict in book
// order (under data_lock, which it takes), written when it has rows (after
// data_lock is let go: this one file has one writer).
void position_snapshot(PipelineState& st, const std::string& path);

}  // namespace fxlink::trader::responses
