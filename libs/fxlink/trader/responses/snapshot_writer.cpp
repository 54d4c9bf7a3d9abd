// The snapshot writer (_save_data): rewrites the order file on an "order"
// SaveTrigger, and the trade, position-detail and combination-detail files on
// a "trade". Triggers that wait together are taken together and each file is
// written once, from its book as it then stands: the files end as one write
// per trigger would leave them, without a backlog behind a burst of fills.
// Under data_lock the writer only copies what changed in the books
// (snapshot_writes.h); the text is made and written without the lock and
// without the GIL. A group's first trigger after a rest waits a moment for
// the triggers that follow it (WriterRest::kGatherTriggers). After a write
// its file group rests a while (WriterRest::next_write: longer as the files
// grow), while the other group is still written as its triggers come; a
// trigger for a resting group waits for the rest's end (and while both groups rest, the writer sleeps through
// their triggers). While no trigger comes and the session is logged in, it
// reads ahead the books that grew or shrank since its last copy (a login's
// reload of the day's orders), so that the first write while orders flow
// reads only what they changed. It
// ends on the StopSentinel, after writing every group with a trigger taken
// before it, rest or not.
#include "trader/responses/snapshot_writer.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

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
// Returns the bytes written natively (0 for the frame library's form).
template <class FrameForm>
std::size_t write_book(PyObject* self, TraderSession& st, PyObject* book, snapshots::SnapshotFile& file,
                       std::atomic<bool>& stale, FrameForm&& frame_form, snapshots::WritersJournal* journal = nullptr) {
    std::size_t written = 0;
    const snapshots::WriterBook target{st.data_lock.ptr(), book, file, &stale, journal, &written};
    if (snapshots::write_from_book(target, [&st](const std::string& line) { log_writer_line(st, line); }) ==
        snapshots::WriteOutcome::Done)
        return written;
    LivePipeline pipeline(self, st);
    DataLock lock(st);
    if (values::truthy(book)) frame_form(pipeline.state());
    return 0;
}

std::size_t write_trade_files(PyObject* self, TraderSession& st) {
    snapshots::SessionSnapshots& files = *st.snapshots;
    std::size_t written = write_book(self, st, st.TradeDict.ptr(), files.trade, files.trade_frame_stale,
                                     [&](PipelineState& p) { trade_snapshot(p, files.trade.path(), true); });
    written += write_book(
        self, st, st.PositionDetailDict.ptr(), files.position_detail, files.detail_frame_stale, [&](PipelineState& p) {
            position_detail_snapshot(p, files.position_detail.path(), false, true, &files.position_detail);
        });
    written +=
        write_book(self, st, st.PositionCombineDetailDict.ptr(), files.position_combine, files.combine_frame_stale,
                   [&](PipelineState& p) {
                       combination_detail_snapshot(p, files.position_combine.path(), true, &files.position_combine);
                   });
    return written;
}

std::size_t write_order_file(PyObject* self, TraderSession& st) {
    snapshots::SessionSnapshots& files = *st.snapshots;
    return write_book(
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

// A file group's triggers not yet written, and when it may next be written.
struct PacedGroup {
    snapshots::Trigger trigger;
    bool pending = false;
    std::chrono::steady_clock::time_point due{};
};

PyObject* save_data(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        using Clock = std::chrono::steady_clock;
        PyObject* channel = st->save_data_queue.ptr();
        // In the order of their first trigger: a group written first keeps
        // its place while both wait.
        std::vector<PacedGroup> groups;
        for (;;) {
            const auto now = Clock::now();
            double wait = kReadAheadIdle;
            bool pending = false;
            for (const PacedGroup& g : groups)
                if (g.pending) {
                    const double left = std::chrono::duration<double>(g.due - now).count();
                    wait = pending ? std::min(wait, left) : left;
                    pending = true;
                }
            // While both groups wait out their rests, later triggers add
            // nothing: the writer sleeps to the nearer end, as the channel's
            // puts would otherwise wake it for each return and fill. The
            // session's stop cuts the sleep short.
            if (groups.size() == 2 && groups[0].pending && groups[1].pending && wait > 0.0) {
                st->snapshots->rest.until(std::min(groups[0].due, groups[1].due));
                wait = 0.0;
            }
            snapshots::TriggerBatch batch;
            const int taken = snapshots::detail::take_batch_within(channel, std::max(0.0, wait), batch);
            if (taken < 0) return nullptr;
            for (snapshots::Trigger trigger : batch.in_order) {
                auto g = std::find_if(groups.begin(), groups.end(),
                                      [trigger](const PacedGroup& p) { return p.trigger == trigger; });
                if (g == groups.end()) g = groups.insert(groups.end(), PacedGroup{trigger});
                if (!g->pending) g->due = std::max(g->due, Clock::now() + snapshots::WriterRest::kGatherTriggers);
                g->pending = true;
            }
            if (taken == 1 && !pending) {
                // Not while the session logs in: the reload of the day's
                // orders and the login's queries have the GIL to themselves,
                // and the copy is made once, of the whole reloaded book.
                if (st->is_login.load() && !boundary::run([&] { read_books_ahead(*st); })) return nullptr;
                continue;
            }
            for (PacedGroup& g : groups) {
                if (!g.pending || (!batch.stop && Clock::now() < g.due)) continue;
                g.pending = false;
                const auto started = Clock::now();
                std::size_t written = 0;
                if (!boundary::run([&] {
                        written = g.trigger == snapshots::Trigger::Trade ? write_trade_files(self, *st)
                                                                         : write_order_file(self, *st);
                    }))
                    return nullptr;
                g.due = snapshots::WriterRest::next_write(started, written);
            }
            if (batch.stop) Py_RETURN_NONE;
        }
    });
}

constexpr methods::Row kSnapshotWriterRows[] = {
    {"_save_data", methods::method<save_data>, {}, "Snapshot writer: rewrites the CSV snapshots on each SaveTrigger."},
};

}  // namespace

extern const methods::Table snapshot_writer_methods{kSnapshotWriterRows};

}  // namespace fxlink::trader::responses
