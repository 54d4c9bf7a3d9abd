// The snapshot writer (_save_data): rewrites the order file on an "order"
// SaveTrigger, and the trade, position-detail and combination-detail files on
// a "trade". Triggers that wait together are taken together and each file is
// written once, from its book as it then stands: the files end as one write
// per trigger would leave them, without a backlog behind a burst of fills.
// Under data_lock the writer only copies what changed in the books
// (snapshot_writes.h); the text is made and written without the lock and
// without the GIL. After each batch it rests a while (WriterRest), so that
// orders that flow have the files rewritten some ten times a second rather
// than back to back. While no trigger comes it reads ahead the books that
// grew or shrank since its last copy (a login's reload of the day's orders),
// so that the first write while orders flow reads only what they changed. It
// ends on the StopSentinel, after the writes of the triggers taken with it;
// the session's stop cuts a rest short.
#include "trader/responses/snapshot_writer.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <utility>

#include "foundation/class_registry.h"
#include "foundation/values.h"
#include "trader/orders/order_book_index.h"
#include "trader/responses/snapshot_files.h"
#include "trader/responses/snapshot_trigger_batch.h"
#include "trader/responses/snapshot_writes.h"
#include "trader/session/live_pipeline.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::responses {
namespace {

void log_writer_line(TraderSession& st, const std::string& line) {
    try {
        session_log(st, line);
    } catch (py::error_already_set&) {
        PySys_WriteStderr("%s", line.c_str());
    }
}

// One book's file, natively or, for records only the frame library's form
// writes right, in that form under data_lock (frame_form).
template <class FrameForm>
void write_book(PyObject* self, TraderSession& st, PyObject* book, snapshots::SnapshotFile& file,
                std::atomic<bool>& stale, FrameForm&& frame_form, snapshots::WritersJournal* journal = nullptr) {
    const snapshots::WriterBook target{st.data_lock.ptr(), book, file, &stale, journal};
    if (snapshots::write_from_book(target, [&st](const std::string& line) { log_writer_line(st, line); }) ==
        snapshots::WriteOutcome::Done)
        return;
    LivePipeline pipeline(self, st);
    DataLock lock(st);
    if (values::truthy(book)) frame_form(pipeline.state());
}

void write_trade_files(PyObject* self, TraderSession& st) {
    snapshots::SessionSnapshots& files = *st.snapshots;
    write_book(self, st, st.TradeDict.ptr(), files.trade, files.trade_frame_stale,
               [&](PipelineState& p) { trade_snapshot(p, files.trade.path(), true); });
    write_book(self, st, st.PositionDetailDict.ptr(), files.position_detail, files.detail_frame_stale,
               [&](PipelineState& p) {
                   position_detail_snapshot(p, files.position_detail.path(), false, true, &files.position_detail);
               });
    write_book(self, st, st.PositionCombineDetailDict.ptr(), files.position_combine, files.combine_frame_stale,
               [&](PipelineState& p) {
                   combination_detail_snapshot(p, files.position_combine.path(), true, &files.position_combine);
               });
}

void write_order_file(PyObject* self, TraderSession& st) {
    snapshots::SessionSnapshots& files = *st.snapshots;
    write_book(
        self, st, st.OrderDict.ptr(), files.order, files.order_frame_stale,
        [&](PipelineState& p) { order_snapshot(p, files.order.path()); }, st.order_index.get());
}

// How long the writer waits for a trigger before it reads ahead the books
// whose copies are behind (seconds).
constexpr double kReadAheadIdle = 0.2;

void read_books_ahead(TraderSession& st) {
    snapshots::SessionSnapshots& files = *st.snapshots;
    const std::pair<PyObject*, snapshots::SnapshotFile*> books[] = {
        {st.OrderDict.ptr(), &files.order},
        {st.TradeDict.ptr(), &files.trade},
        {st.PositionDetailDict.ptr(), &files.position_detail},
        {st.PositionCombineDetailDict.ptr(), &files.position_combine}};
    for (const auto& [book, file] : books)
        snapshots::read_ahead_when_behind({st.data_lock.ptr(), book, *file, nullptr});
}

PyObject* save_data(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        return snapshots::serve_triggers(
            st->save_data_queue.ptr(),
            [&](const snapshots::TriggerBatch& batch) {
                const auto started = std::chrono::steady_clock::now();
                for (snapshots::Trigger trigger : batch.in_order) {
                    if (trigger == snapshots::Trigger::Trade)
                        write_trade_files(self, *st);
                    else
                        write_order_file(self, *st);
                }
                if (!batch.stop) st->snapshots->rest.after_write(started);
            },
            kReadAheadIdle, [&] { read_books_ahead(*st); });
    });
}

PyMethodDef save_data_def = {"_save_data", save_data, METH_NOARGS,
                             "Snapshot writer: rewrites the CSV snapshots on each SaveTrigger."};

}  // namespace

void install_snapshot_writer(py::handle cls) { classes::add_native_method(cls, &save_data_def); }

}  // namespace fxlink::trader::responses
