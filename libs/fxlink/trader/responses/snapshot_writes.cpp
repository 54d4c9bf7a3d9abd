#include "trader/responses/snapshot_writes.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/atomic_file.h"
#include "foundation/error_boundary.h"
#include "foundation/gil_release.h"
#include "foundation/held_lock.h"
#include "foundation/time_stamps.h"

namespace py = pybind11;

namespace fxlink::snapshots {
namespace {

// Records read ahead between two chances for other threads to take the GIL
// (a few tenths of a millisecond of reading).
constexpr std::size_t kPrefillSlice = 64;

// The chance itself: the GIL is left long enough for a thread waiting for it
// to wake and take it. A bare yield hands nothing over (the waiter is still
// waking when this thread takes the GIL back), so a waiter would get the GIL
// only at the interpreter's switch interval, 5 ms, once per slice.
constexpr auto kPrefillPause = std::chrono::microseconds(100);

SnapshotForm form(const char* dropped, bool keep_latest, RowOrder order) {
    SnapshotForm f;
    f.dropped = dropped;
    f.keep_latest_per_trade = keep_latest;
    f.order = order;
    return f;
}

// The text of the OSError of a failed write, as the frame library's form
// reports it. With the GIL.
std::string write_error_text(int err, const std::string& failed) {
    try {
        files::raise_write_error(err, failed);
    } catch (py::error_already_set& e) {
        return boundary::error_text(e);
    }
}

}  // namespace

void WriterRest::after_write(std::chrono::steady_clock::time_point started) {
    const auto took = std::chrono::steady_clock::now() - started;
    until(started + std::max<std::chrono::steady_clock::duration>(kRestAfterWrite, took * kRestPerWriteTime));
}

std::chrono::steady_clock::time_point WriterRest::next_write(std::chrono::steady_clock::time_point started,
                                                             std::size_t bytes) {
    const auto took = std::chrono::steady_clock::now() - started;
    const auto by_size = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / kBytesPerSecond));
    return started + std::max({std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLiveRestAfterWrite),
                               took * kRestPerWriteTime, by_size});
}

void WriterRest::until(std::chrono::steady_clock::time_point until) {
    gil::without_gil([&] {
        std::unique_lock<std::mutex> lock(mutex_);
        stopped_signal_.wait_until(lock, until, [&] { return stopped_; });
    });
}

void WriterRest::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    stopped_signal_.notify_all();
}

std::string failure_line(const std::string& path, const std::string& error) {
    return stamps::long_form() + " -快照文件写入失败,文件:" + path + ",错误信息:" + error + "\n";
}

std::string WriteReport::report(const std::string& error) {
    if (error.empty()) {
        if (failures_ == 0) return {};
        const long long failed = failures_;
        failures_ = 0;
        return stamps::long_form() + " -" + kind_ + "恢复写入,文件:" + path_ + ",此前" + std::to_string(failed) +
               "次写入失败\n";
    }
    if (failures_++ != 0) return {};
    return stamps::long_form() + " -" + kind_ + "写入失败,文件:" + path_ + ",错误信息:" + error +
           (consequence_.empty() ? "" : "," + consequence_) + "\n";
}

std::string WriteReports::report(const std::string& path, const std::string& error, const char* kind,
                                 const char* consequence) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = reports_.find(path);
    if (it == reports_.end()) it = reports_.emplace(path, WriteReport(path, kind, consequence)).first;
    return it->second.report(error);
}

SessionSnapshots::SessionSnapshots(const std::string& log_dir, bool all_detail_keys)
    : order(log_dir + "/order.csv", form("trades_list", false, RowOrder::Book)),
      trade(log_dir + "/trade.csv", form("", true, RowOrder::TradeTime)),
      position_detail(log_dir + "/positiondetailtrade.csv",
                      form("", false, all_detail_keys ? RowOrder::Details : RowOrder::DetailsByTrade)),
      position_combine(log_dir + "/positioncombinetrade.csv",
                       form("", false, all_detail_keys ? RowOrder::Combinations : RowOrder::CombinationsByCom)) {}

namespace {

// The records that changed since the copy was last brought up to date, read
// a slice at a time without data_lock. Between the slices the GIL and the
// file's mutex are let go, so that other threads run and another writer of
// the file (which may hold data_lock while it waits for the mutex) is not
// kept waiting for more than a slice.
void read_rows_ahead(const WriterBook& target) {
    SnapshotFile& file = target.file;
    std::unique_lock<gil::GilMutex> hold(file.mutex());
    try {
        const auto between = [&hold] {
            hold.unlock();
            gil::without_gil([] { std::this_thread::sleep_for(kPrefillPause); });
            hold.lock();
        };
        if (target.journal == nullptr || !file.in_line ||
            !file.rows.prefill_told(target.book, *target.journal, file.in_line_at, kPrefillSlice, between))
            file.rows.prefill(target.book, kPrefillSlice, between);
    } catch (py::error_already_set&) {
        // The capture of the next write meets the same fault and reports it.
    }
}

// The lines of the rows read ahead, made as the next write would make them
// and kept in the rows (and the text's memory kept in the file), so that the
// first write after a login's reload formats only the records that changed
// since. Nothing is written.
void format_rows_ahead(const WriterBook& target) {
    SnapshotFile& file = target.file;
    std::lock_guard<gil::GilMutex> hold(file.mutex());
    gil::without_gil([&] {
        gil::Pacer pacer;
        csv_text(file.rows, file.form(), file.text, [&] { pacer.step(); });
    });
}

}  // namespace

void read_ahead_when_behind(const WriterBook& target) {
    const std::size_t kept = [&] {
        std::lock_guard<gil::GilMutex> hold(target.file.mutex());
        return target.file.rows.rows().size();
    }();
    if (!PyDict_Check(target.book) || static_cast<std::size_t>(PyDict_GET_SIZE(target.book)) == kept) return;
    read_rows_ahead(target);
    format_rows_ahead(target);
}

WriteOutcome write_from_book(const WriterBook& target, const std::function<void(const std::string&)>& log) {
    SnapshotFile& file = target.file;
    std::unique_lock<gil::GilMutex> hold(file.mutex(), std::defer_lock);
    const std::vector<std::shared_ptr<Row>>* rows = nullptr;
    std::string failure;
    // The records that changed since the last write are read first, without
    // data_lock; under the lock only what changed after that is read again:
    // what the writers told since the mark, when they can tell it all, and
    // otherwise whatever record's version moved.
    const JournalMark mark = target.journal != nullptr ? target.journal->mark() : JournalMark{};
    read_rows_ahead(target);
    {
        locks::HeldLock lock(py::handle(target.data_lock));
        if (PyDict_GET_SIZE(target.book) == 0) return WriteOutcome::Done;
        hold.lock();
        try {
            file.in_line = false;
            if (target.journal != nullptr) rows = file.rows.capture_told(target.book, *target.journal, mark);
            if (rows == nullptr) rows = &file.rows.capture(target.book);
            if (target.journal != nullptr) {
                file.in_line_at = target.journal->mark();
                file.in_line = true;
            }
            if (target.frame_stale != nullptr) target.frame_stale->store(true);
        } catch (py::error_already_set& e) {
            failure = boundary::error_text(e);
        }
    }
    std::string line;
    if (rows == nullptr) {
        line = file.report(failure);
        hold.unlock();
        if (!line.empty()) log(line);
        return WriteOutcome::Done;
    }
    bool native = false;
    int err = 0;
    std::string failed;
    gil::without_gil([&] {
        // The text is made and written at some megabytes a write for a busy
        // day's book: the pacer keeps this thread from holding its processor
        // for milliseconds while threads it woke wait there.
        gil::Pacer pacer;
        native = csv_text(file.rows, file.form(), file.text, [&] { pacer.step(); });
        if (!native) return;
        // A text the file already holds (a trigger that changed nothing of
        // this book) is not written again.
        files::FileStamp stamp;
        if (!file.text.changed && file.on_disk_known && files::stamp_of(file.path(), &stamp) && stamp == file.on_disk)
            return;
        err = files::replace_file(file.path(), file.text.pieces(), &failed);
        file.on_disk_known = err == 0 && files::stamp_of(file.path(), &file.on_disk);
        if (err == 0) file.text.changed = false;
        if (err == 0 && target.written != nullptr) *target.written = file.text.size();
    });
    if (!native) return WriteOutcome::NeedsFrameForm;
    line = file.report(err == 0 ? std::string() : write_error_text(err, failed));
    hold.unlock();
    if (!line.empty()) log(line);
    return WriteOutcome::Done;
}

}  // namespace fxlink::snapshots
