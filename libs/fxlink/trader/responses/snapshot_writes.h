// The snapshot files a session's writers share, and the snapshot writer's
// write of one file: under data_lock it only brings its native copy of the
// book up to date (records/book_rows.h); the text is made and the file
// written after the lock is let go, without the GIL. Each file has a mutex
// that its writers hold from their copy of the book to the rename, so two
// writers of one file never cross and the later copy is the one left on
// disk. Lock order: data_lock, then a file's mutex.
//
// A failed write leaves the old file whole and is logged once; the first
// write that succeeds after failures logs how many failed (WriteReport).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/atomic_file.h"
#include "foundation/gil_mutex.h"
#include "records/book_rows.h"
#include "records/csv_snapshot.h"

namespace fxlink::snapshots {

// What a session tells of the writes of one file it writes whole: the first
// failure after a success (a line naming the file and the error), nothing
// for the failures after it, and at the first success after failures a line
// with their count; as the daily log tells of its own failures. `kind` names
// the file in the lines; `consequence`, when not empty, follows the error.
class WriteReport {
public:
    explicit WriteReport(std::string path, std::string kind = "快照文件", std::string consequence = "")
        : path_(std::move(path)), kind_(std::move(kind)), consequence_(std::move(consequence)) {}

    // The line to log for a write whose error text is `error` (empty for
    // success), or "" for none.
    std::string report(const std::string& error);

private:
    std::string path_, kind_, consequence_;
    long long failures_ = 0;
};

// The reports of the files a session writes without a SnapshotFile of its
// own, by path; safe from any thread.
class WriteReports {
public:
    std::string report(const std::string& path, const std::string& error, const char* kind = "快照文件",
                       const char* consequence = "");

private:
    std::mutex mutex_;
    std::map<std::string, WriteReport> reports_;
};

class SnapshotFile {
public:
    SnapshotFile(std::string path, SnapshotForm form) : path_(std::move(path)), form_(std::move(form)) {}

    const std::string& path() const { return path_; }
    const SnapshotForm& form() const { return form_; }
    gil::GilMutex& mutex() { return mutex_; }

    // The snapshot writer's copy of the book and the text it last wrote,
    // kept in blocks so that the next write formats only what changed
    // (used under mutex()).
    BookRows rows;
    KeptText text;
    // What the book's journal had told when `rows` was last brought in line
    // with the book under data_lock, so that the next write reads ahead
    // only what was told since (used under mutex()).
    JournalMark in_line_at;
    bool in_line = false;
    // The file as this writer last wrote it from `text`, while nothing else
    // wrote it since (used under mutex()): a write whose text is the same
    // and whose file still has this stamp leaves the file as it is.
    files::FileStamp on_disk;
    bool on_disk_known = false;

    // A write's outcome, under mutex() (WriteReport::report). Logged once
    // the mutex is let go: the log takes data_lock.
    std::string report(const std::string& error) { return report_.report(error); }

private:
    const std::string path_;
    const SnapshotForm form_;
    gil::GilMutex mutex_;
    WriteReport report_{path_};
};

// A rest of the snapshot writer between two writes, which the session's stop
// cuts short; the triggers posted meanwhile wait in the channel and are
// written together after it. A session that fills on every few quotes, or
// orders one after another, so has its files rewritten a few times a
// second, not once per return: the writer neither rewrites a busy day's
// book back to back, holding a processor that the threads it wakes may be
// queued on, nor competes per return for the GIL and data_lock.
class WriterRest {
public:
    // The rest after a write that began at `started`: at least
    // kRestAfterWrite, and kRestPerWriteTime times as long as the write took,
    // so that the writer's share of a processor stays small however large
    // the books grow. Call with the GIL held.
    void after_write(std::chrono::steady_clock::time_point started);
    // Waits, without the GIL, until `until` or stop() (at once once
    // stopped). Call with the GIL held.
    void until(std::chrono::steady_clock::time_point until);
    void stop();

    static constexpr std::chrono::milliseconds kRestAfterWrite{100};
    static constexpr int kRestPerWriteTime = 10;
    // The bytes a second that a file's rewrites may take on average: a busy
    // day's order file of tens of megabytes is rewritten every few seconds,
    // not ten times a second, so that the writer's share of a processor and
    // of the disk does not grow with the day's orders.
    static constexpr double kBytesPerSecond = 4e6;
    // The live writer's shortest rest of a file group: orders that flow one
    // after another have their files rewritten twice a second, each write a
    // whole file's text and a sync, rather than some ten times.
    static constexpr std::chrono::milliseconds kLiveRestAfterWrite{500};
    // How long the live writer gathers a rested file group's triggers after
    // the first before it writes: an order's returns (accepted, traded,
    // filled) and a burst of orders placed one after another come within
    // that, and are written once, not once at their first return and again
    // after the rest.
    static constexpr std::chrono::milliseconds kGatherTriggers{200};

    // When a file whose write began at `started` and wrote `bytes` may be
    // written again: at least kLiveRestAfterWrite, kRestPerWriteTime times
    // as long as the write took, and as long as `bytes` take at
    // kBytesPerSecond.
    static std::chrono::steady_clock::time_point next_write(std::chrono::steady_clock::time_point started,
                                                            std::size_t bytes);

private:
    std::mutex mutex_;
    std::condition_variable stopped_signal_;
    bool stopped_ = false;
};

// The files of a trading session that more than one writer writes, or that
// the snapshot writer keeps a copy for, and the frame views that the
// snapshot writer leaves to be built when next read (book_frames.h).
struct SessionSnapshots {
    explicit SessionSnapshots(const std::string& log_dir, bool all_detail_keys);

    SnapshotFile order;             // order.csv
    SnapshotFile trade;             // trade.csv
    SnapshotFile position_detail;   // positiondetailtrade.csv
    SnapshotFile position_combine;  // positioncombinetrade.csv

    std::atomic<bool> order_frame_stale{false};
    std::atomic<bool> trade_frame_stale{false};
    std::atomic<bool> detail_frame_stale{false};
    std::atomic<bool> combine_frame_stale{false};

    WriterRest rest;

    // positions.csv, positiondetail.csv, positioncombine.csv and the
    // instrument cache, which the response processor alone writes.
    WriteReports other_files;
};

// One book the snapshot writer writes. Pointers are borrowed from the
// session, which outlives its writer.
struct WriterBook {
    PyObject* data_lock;
    PyObject* book;  // a dict of dict records
    SnapshotFile& file;
    std::atomic<bool>* frame_stale;  // set once the book is copied; nullptr for none
    // What the book's writers tell of their changes, so that under data_lock
    // only what they named is read again; nullptr for a book without one.
    WritersJournal* journal = nullptr;
    // Set to the bytes written, when given (left as it was when nothing was).
    std::size_t* written = nullptr;
};

enum class WriteOutcome { Done, NeedsFrameForm };

// Writes `book`'s file from its records, when it has any (an empty book
// leaves the file and the frame as they are). NeedsFrameForm when the
// records hold what only the frame library's form writes right (the caller
// then writes that form, under data_lock and without the file's mutex,
// which this has let go). Call with the GIL held, data_lock not held by a
// caller that holds the file's mutex. Holds no Python reference while it
// waits, so it is safe to be cut off at interpreter exit. Raises
// pybind11::error_already_set only when logging fails.
WriteOutcome write_from_book(const WriterBook& book, const std::function<void(const std::string&)>& log);

// Brings the writer's copy of `book` up to date ahead of its next write when
// the copy holds another number of records than the book (after a login
// loaded a whole day's book, say), so that the first write while orders flow
// reads only what changed and formats only their lines. Reads without
// data_lock, letting other threads run between slices of records, and makes
// the lines without the GIL; writes nothing. Call with the GIL held,
// from the writer's own thread, holding neither data_lock nor the file's
// mutex.
void read_ahead_when_behind(const WriterBook& book);

// The log line of a snapshot file that could not be written.
std::string failure_line(const std::string& path, const std::string& error);

}  // namespace fxlink::snapshots
