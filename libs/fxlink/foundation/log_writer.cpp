#include "foundation/log_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/gil_release.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"

namespace py = pybind11;

namespace fxlink::dailylog {

// Written only by whoever holds the writer's I/O lock.
struct FolderLog {
    bool failing = false;
    unsigned long long lost = 0;
};

namespace {

// Bytes that may wait unwritten before those who hand over more wait.
constexpr std::size_t kMostWaiting = std::size_t{64} << 20;

using Clock = std::chrono::steady_clock;

// How long the interpreter's exit waits for what is still unwritten (a
// stalled disk does not keep the process from ending).
constexpr double kExitSeconds = 10.0;

struct Writer {
    std::mutex queue;               // the fields up to `io`
    std::condition_variable work;   // the writer waits for appends
    std::condition_variable moved;  // flushes and handers-over wait for its progress
    std::deque<Append> waiting;
    std::size_t waiting_bytes = 0;
    unsigned long long handed = 0;   // appends handed over
    unsigned long long written = 0;  // of them, written and told
    bool started = false;
    bool through = false;
    int gil_users = 0;                    // the writer thread while it prints with the GIL
    std::vector<std::string> held_lines;  // console lines left for a thread with the GIL

    std::mutex io;  // held around the appends' writing
};

// Left to the process's end on purpose: the thread may still wait on it then.
// A forked child gets a new one (its writer thread did not come along).
Writer* g_writer = new Writer;

PathSlots<FolderLog> g_folders;

// As OSError shows itself: "[Errno 13] Permission denied: '/x/2024-01-02.txt'".
std::string os_error_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::error_code(err, std::generic_category()).message() + ": '" +
           path + "'";
}

// The day file of `a` opened for appending (its folder made when missing):
// a file descriptor, or -1 with `err` and `failed` naming what failed. No
// file stays open between writes: the day is taken at each entry, and a log
// that was removed or renamed is made anew.
int open_day_file(const Append& a, int& err, std::string* failed) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = ::open(a.io_path.c_str(), kFlags, 0666);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // The folder is missing (never made, or removed meanwhile): made,
        // and the file opened again.
        std::error_code ec;
        std::filesystem::create_directories(a.io_dir, ec);
        if (ec) {
            err = ec.value();
            *failed = a.dir;
            return -1;
        }
        fd = ::open(a.io_path.c_str(), kFlags, 0666);
    }
    if (fd < 0) {
        err = errno;
        *failed = a.path;
    }
    return fd;
}

// Appends `data` in one write where the system takes it whole, so that a
// reader of the file (a tail of the log) meets whole entries.
int append(const Append& a, const std::string& data, std::string* failed) {
    int err = 0;
    const int fd = open_day_file(a, err, failed);
    if (fd < 0) return err;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 && errno != 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno != 0 ? errno : EIO;
    if (err != 0) *failed = a.path;
    return err;
}

// One day file's entries (consecutive appends to it, as one write), with
// the folder's failure and recovery told in `lines`.
void write_group(const Append& a, const std::string& data, std::size_t entries, std::vector<std::string>& lines) {
    FolderLog& folder = *a.folder;
    std::string failed, recovery;
    int err;
    if (!folder.failing) {
        err = append(a, data, &failed);
    } else {
        // The gap is marked in the file itself, before the entries that end it.
        recovery = stamps::long_form() + " -日志写入恢复,目录:" + a.dir + ",写入失败期间丢失日志" +
                   std::to_string(folder.lost) + "条";
        err = append(a, recovery + kEntryEnd + data, &failed);
    }
    if (err != 0) {
        if (!folder.failing)
            lines.push_back(stamps::long_form() + " -日志写入失败,目录:" + a.dir + ",错误信息:" +
                            os_error_text(err, failed) + ";此后写入失败的日志只计数,写入恢复时报告丢失条数");
        folder.failing = true;
        folder.lost += entries;
    } else if (folder.failing) {
        lines.push_back(recovery);
        folder.failing = false;
        folder.lost = 0;
    }
}

// Writes the appends in order, those that follow one another into one day
// file together. Call holding the writer's io mutex.
void write_all(const std::deque<Append>& appends, std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < appends.size();) {
        const Append& a = appends[i];
        std::size_t j = i + 1, entries = a.entries;
        while (j < appends.size() && appends[j].folder == a.folder && appends[j].io_path == a.io_path)
            entries += appends[j++].entries;
        if (j == i + 1) {
            write_group(a, a.data, entries, lines);
        } else {
            std::string data;
            for (std::size_t k = i; k < j; ++k) data += appends[k].data;
            write_group(a, data, entries, lines);
        }
        i = j;
    }
}

// The writer thread's console lines: printed with the GIL taken while the
// interpreter is not yet exiting, else left for the next thread that hands
// over or flushes.
void tell_from_writer(Writer& w, std::vector<std::string>& lines) {
    {
        std::lock_guard<std::mutex> guard(w.queue);
        if (w.through || cpython::is_finalizing()) {
            w.held_lines.insert(w.held_lines.end(), lines.begin(), lines.end());
            return;
        }
        ++w.gil_users;  // write_through() waits for it before the interpreter finalises
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    for (const std::string& line : lines) tell(line);
    PyGILState_Release(gil);
    {
        std::lock_guard<std::mutex> guard(w.queue);
        --w.gil_users;
    }
    w.moved.notify_all();
}

void run(Writer* w) {
#ifdef SCHED_BATCH
    // Woken by a thread that hands over an entry (an order's send line, say)
    // while it holds the GIL, the writer does not take that thread's
    // processor from it: it runs on an idle one, or at the next tick. The
    // entries' order and the flushes are the same.
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
#endif
    for (;;) {
        std::deque<Append> taken;
        {
            std::unique_lock<std::mutex> lock(w->queue);
            w->work.wait(lock, [w] { return !w->waiting.empty(); });
            taken.swap(w->waiting);
            w->waiting_bytes = 0;
        }
        w->moved.notify_all();
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> io(w->io);
            write_all(taken, lines);
        }
        if (!lines.empty()) tell_from_writer(*w, lines);
        {
            std::lock_guard<std::mutex> guard(w->queue);
            w->written += taken.size();
        }
        w->moved.notify_all();
    }
}

// Around a fork: the child gets a writer of its own with nothing waiting
// (the parent writes what waited), the parent's files left to the parent.
void before_fork() {
    g_writer->io.lock();
    g_writer->queue.lock();
}
void after_fork_in_parent() {
    g_writer->queue.unlock();
    g_writer->io.unlock();
}
void after_fork_in_child() { g_writer = new Writer; }

// Starts the writer thread; false when no thread can be made (the caller
// then writes itself). Call holding w.queue.
bool start(Writer& w) {
    if (w.started) return true;
    static const bool fork_handled = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    if (!fork_handled) return false;
    try {
        std::thread(run, &w).detach();
    } catch (const std::system_error&) {
        return false;
    }
    w.started = true;
    return true;
}

// Writes `a` on the calling thread, after whatever still waits for the
// writer thread (which a stalled disk may hold up).
void write_here(Writer& w, Append&& a) {
    std::deque<Append> appends;
    std::size_t waited = 0;
    std::vector<std::string> lines;
    gil::without_gil([&] {
        std::lock_guard<std::mutex> io(w.io);
        {
            std::lock_guard<std::mutex> guard(w.queue);
            appends.swap(w.waiting);
            w.waiting_bytes = 0;
            waited = appends.size();
        }
        appends.push_back(std::move(a));
        write_all(appends, lines);
        std::lock_guard<std::mutex> guard(w.queue);
        w.written += waited;
    });
    w.moved.notify_all();
    for (const std::string& line : lines) tell(line);
}

PyObject* at_exit(PyObject*, PyObject*) {
    write_through(kExitSeconds);
    Py_RETURN_NONE;
}

PyMethodDef g_at_exit = {"_fxlink_log_write_through", at_exit, METH_NOARGS, nullptr};

// Registers write_through() to run at the interpreter's exit, once; false
// while it could not be (tried again at the next append, which meanwhile is
// written by its caller). Call with the GIL held.
bool register_exit_once() {
    static bool registered = false;
    if (registered) return true;
    registered = true;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        py::object hook = py::reinterpret_steal<py::object>(PyCFunction_New(&g_at_exit, nullptr));
        if (!hook) throw py::error_already_set();
        py::module_::import("atexit").attr("register")(hook);
    } catch (py::error_already_set&) {
        registered = false;
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return registered;
}

}  // namespace

std::string normal_path(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    std::string key = (ec ? std::filesystem::path(path) : p).lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

void tell(const std::string& text) {
    try {
        host().print(py::str(text));
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
    PyErr_Clear();
}

FolderLog& folder_log(const std::string& dir) {
    // Every entry of a session's log names the same folder.
    return g_folders.of(dir);
}

void hand_over(Append append) {
    print_held_lines();
    const bool exit_handled = register_exit_once();
    Writer* w = g_writer;
    std::unique_lock<std::mutex> lock(w->queue);
    if (w->through || !exit_handled || !start(*w)) {
        lock.unlock();
        write_here(*w, std::move(append));
        return;
    }
    if (w->waiting_bytes > kMostWaiting) {
        lock.unlock();
        gil::without_gil([w] {
            std::unique_lock<std::mutex> room(w->queue);
            w->moved.wait(room, [w] { return w->waiting_bytes <= kMostWaiting; });
        });
        lock.lock();
    }
    // The writer is woken by the first append of a batch; the others join
    // it while it waits for the processor or writes.
    const bool first = w->waiting.empty();
    w->waiting_bytes += append.data.size();
    w->waiting.push_back(std::move(append));
    ++w->handed;
    lock.unlock();
    if (first) w->work.notify_one();
}

bool flush(double seconds) {
    Writer* w = g_writer;
    unsigned long long target;
    {
        std::lock_guard<std::mutex> guard(w->queue);
        target = w->handed;
    }
    bool done = true;
    gil::without_gil([&] {
        std::unique_lock<std::mutex> lock(w->queue);
        auto written = [w, target] { return w->written >= target; };
        if (seconds < 0)
            w->moved.wait(lock, written);
        else
            done = w->moved.wait_for(lock, std::chrono::duration<double>(seconds), written);
    });
    print_held_lines();
    return done;
}

void write_through(double seconds) {
    flush(seconds);
    Writer* w = g_writer;
    {
        // Whoever hands over holds the GIL, as this thread does: nothing
        // more is queued from here on.
        std::lock_guard<std::mutex> guard(w->queue);
        w->through = true;
    }
    // A writer thread that took the GIL to print ends that before the
    // interpreter finalises (it takes the GIL no more once `through` is set).
    gil::without_gil([w] {
        std::unique_lock<std::mutex> lock(w->queue);
        w->moved.wait(lock, [w] { return w->gil_users == 0; });
    });
    print_held_lines();
}

void print_held_lines() {
    Writer* w = g_writer;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(w->queue);
        if (w->held_lines.empty()) return;
        lines.swap(w->held_lines);
    }
    for (const std::string& line : lines) tell(line);
}

}  // namespace fxlink::dailylog
