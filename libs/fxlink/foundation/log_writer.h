// The writer of the sessions' daily logs: a native thread of its own appends
// what the sessions' threads hand over, in the order they handed it over, so
// that no thread that trades waits for a file. Entries that wait together
// for one day file go out in one write; the file is opened for that write
// and closed after it, so no file stays open between writes and a removed
// or renamed log is made anew. Logging is not trading: a folder whose writes fail is
// told once on the console, the entries lost meanwhile are counted, and the
// first append that works again puts one line telling their number on the
// console and into the file before its entries.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fxlink::dailylog {

struct FolderLog;

// What follows each entry: a line break, 30 hyphens, a line break.
inline constexpr char kEntryEnd[] = "\n------------------------------\n";

// A path as a key: absolute and lexically normal, without a trailing "/",
// so that two spellings of one file or folder share it.
std::string normal_path(const std::string& path);

// The one `T` of a file or folder, made on first use and kept for the
// process, keyed by the path's normal form. An absolute spelling is
// remembered as found (its normal form does not change); a relative one
// follows the working folder, so it is worked out on every call.
template <class T>
struct PathSlots {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<T>> slots;  // by normal form
    std::map<std::string, T*> spelled;                // by an absolute spelling

    T& of(const std::string& path) {
        const bool absolute = !path.empty() && path.front() == '/';
        std::lock_guard<std::mutex> guard(mutex);
        if (absolute) {
            auto it = spelled.find(path);
            if (it != spelled.end()) return *it->second;
        }
        auto& slot = slots[normal_path(path)];
        if (!slot) slot = std::make_unique<T>();
        if (absolute) spelled.emplace(path, slot.get());
        return *slot;
    }
};

// A console line of the log itself; a console that cannot be written is
// passed over. Call with the GIL held; leaves no Python error.
void tell(const std::string& text);

// Whole entries for one day file: `dir` and `path` as the caller named them
// (the console lines show them), `io_dir` and `io_path` the same made
// absolute when the call was made.
struct Append {
    FolderLog* folder = nullptr;
    std::string dir, io_dir;
    std::string path, io_path;
    std::string data;
    std::size_t entries = 0;
};

// The failure state of the folder `dir` names, shared by every spelling of
// it. Call with the GIL held (it reads the working folder for a relative one).
FolderLog& folder_log(const std::string& dir);

// Hands the append to the writer (started on first use). While a great deal
// waits unwritten (a disk that stalls) it waits, with the GIL released, for
// room. Once the process exits (write_through) the caller writes it itself.
// Call with the GIL held; never raises.
void hand_over(Append append);

// Returns once everything handed over before the call is in its file and its
// console lines are printed, or after `seconds` (a negative value: no limit);
// false when the time ran out. Call with the GIL held (released while waiting).
bool flush(double seconds = -1.0);

// From now on every append is written by the thread that hands it over,
// after what still waits, and the writer thread takes the GIL no more: at the
// interpreter's exit, before it finalises. Flushes first, for up to `seconds`.
// Call with the GIL held.
void write_through(double seconds);

// Prints console lines of the writer's that could not be printed when they
// arose. Call with the GIL held; cheap when there are none.
void print_held_lines();

}  // namespace fxlink::dailylog
