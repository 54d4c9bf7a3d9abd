// _save_data: on "order" the order book becomes order.csv in the log
// directory (every column but trades_list), and _OrderData is left to be
// built from it when next read; "trade" and any other item are ignored.
// Triggers that wait together are written once (snapshot_trigger_batch.h),
// and after each write the writer rests a while before it takes the next
// ones (WriterRest, as the live session's writer). The session's stop cuts
// the rest short; the triggers taken with the StopSentinel are written
// before the writer ends, so the last file holds every order.
// Under data_lock the writer only copies what changed in the book; the text
// is made and written without the lock and without the GIL
// (snapshot_writes.h). A snapshot that cannot be written is logged once and
// the writer goes on.
#include "backtest/snapshot_writer.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "backtest/session_state.h"
#include "foundation/error_boundary.h"
#include "foundation/held_lock.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "records/keys/positions.h"
#include "trader/responses/snapshot_files.h"
#include "trader/responses/snapshot_trigger_batch.h"
#include "trader/responses/snapshot_writes.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::backtest {
namespace {

void log_line(BacktestSession& st, const std::string& line) {
    try {
        session_log(st, line);
    } catch (py::error_already_set&) {
        PySys_WriteStderr("%s", line.c_str());
    }
}

// The frame library's form of the file, for records the native form leaves
// to it: under data_lock and the file's mutex, as the native write.
void write_frame_form(BacktestSession& st, snapshots::SnapshotFile& file) {
    std::string line;
    {
        locks::HeldLock lock(st.data_lock);
        if (PyDict_GET_SIZE(st.OrderDict.ptr()) == 0) return;
        std::lock_guard<gil::GilMutex> hold(file.mutex());
        std::string error;
        try {
            py::object frame = trader::responses::order_frame(st.OrderDict.ptr());
            st.OrderData = frame;
            st.snapshots->order_frame_stale.store(false);
            trader::responses::write_frame_csv(frame.attr("drop")(py::handle(keys::trades_list), "strict"_a = false),
                                               file.path());
        } catch (py::error_already_set& e) {
            error = boundary::error_text(e);
        }
        line = file.report(error);
    }
    if (!line.empty()) log_line(st, line);
}

void write_orders(BacktestSession& st) {
    snapshots::SnapshotFile& file = st.snapshots->order;
    const snapshots::WriterBook target{st.data_lock.ptr(), st.OrderDict.ptr(), file, &st.snapshots->order_frame_stale};
    if (snapshots::write_from_book(target, [&st](const std::string& line) { log_line(st, line); }) ==
        snapshots::WriteOutcome::NeedsFrameForm)
        write_frame_form(st, file);
}

PyObject* save_data(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        return snapshots::serve_triggers(st.save_data_queue.ptr(), [&](const snapshots::TriggerBatch& batch) {
            if (std::find(batch.in_order.begin(), batch.in_order.end(), snapshots::Trigger::Order) ==
                batch.in_order.end())
                return;
            const auto started = std::chrono::steady_clock::now();
            write_orders(st);
            if (!batch.stop) st.snapshots->rest.after_write(started);
        });
    });
}

constexpr methods::Row kSnapshotWriterRows[] = {
    {"_save_data", methods::method<save_data>, {}, "snapshot writer: rewrites order.csv after each fill"},
};

}  // namespace

extern const methods::Table snapshot_writer_methods{kSnapshotWriterRows};

void write_waiting_snapshots(BacktestSession& st) {
    bool orders = false;
    while (PyObject* taken = workers::take_within(st.save_data_queue.ptr(), 0.0)) {
        const py::object trigger = py::reinterpret_steal<py::object>(taken);
        orders = orders || (PyUnicode_Check(taken) && PyUnicode_CompareWithASCIIString(taken, "order") == 0);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (orders) write_orders(st);
}

}  // namespace fxlink::backtest
