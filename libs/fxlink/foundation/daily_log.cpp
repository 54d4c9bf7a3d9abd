#include "foundation/daily_log.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "foundation/gil_release.h"
#include "foundation/host.h"
#include "foundation/log_writer.h"
#include "foundation/time_stamps.h"

namespace py = pybind11;

namespace fxlink::dailylog {
namespace {

// The lock of one log file.
PathSlots<std::mutex> g_file_locks;

std::mutex& file_lock(const std::string& path) { return g_file_locks.of(path); }

[[noreturn]] void raise_os_error(int err, const std::string& filename) {
    auto name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(filename.c_str()));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    name = py::object();
    (void)err;
    throw py::error_already_set();
}

// Appends `data` to the file, making its folder when it is missing, without the GIL.
// Returns 0, or an errno value with `failed_path` naming what failed.
int append_entry(const std::string& dir, const std::string& path, const std::string* data, std::string* failed_path) {
    std::lock_guard<std::mutex> guard(file_lock(path));
    std::FILE* f = std::fopen(path.c_str(), "a+");
    if (f == nullptr && (errno == ENOENT || errno == ENOTDIR)) {
        // The folder is missing (never made, or removed meanwhile): made,
        // and the file opened again.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            *failed_path = dir;
            return ec.value();
        }
        f = std::fopen(path.c_str(), "a+");
    }
    if (f == nullptr) {
        *failed_path = path;
        return errno;
    }
    // Unbuffered: an entry goes out in one write, so that a reader of the
    // file (a tail of the log) never meets half an entry or half a character.
    std::setvbuf(f, nullptr, _IONBF, 0);
    int err = 0;
    if (data != nullptr && !data->empty() && std::fwrite(data->data(), 1, data->size(), f) != data->size())
        err = errno != 0 ? errno : EIO;
    if (std::fclose(f) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (err != 0) *failed_path = path;
    return err;
}

// The directory a call names: its text, or the default one when `logfile`
// tests false.
std::string directory_of(PyObject* logfile) {
    int truth = logfile == nullptr ? 0 : PyObject_IsTrue(logfile);
    if (truth < 0) throw py::error_already_set();
    return truth ? std::string(py::str(logfile)) : default_dir();
}

std::string day_file(const std::string& dir, const std::string& suffix) {
    return dir + "/" + stamps::local_time("%Y-%m-%d") + suffix + ".txt";
}

}  // namespace

std::string default_dir() { return host().libs_dir + "/logs"; }

void write(PyObject* message, PyObject* logfile, bool print, PyObject* sf) {
    if (print) host().print(py::handle(message));
    flush();  // the sessions' entries handed over before this one come first

    const std::string dir = directory_of(logfile);
    std::string suffix = sf == nullptr ? std::string() : std::string(py::str(py::handle(sf)));
    const std::string path = day_file(dir, suffix);

    std::string data;
    const bool is_text = PyUnicode_Check(message);
    if (is_text) {
        Py_ssize_t size;
        const char* utf8 = PyUnicode_AsUTF8AndSize(message, &size);
        if (utf8 == nullptr) throw py::error_already_set();
        data.reserve(static_cast<size_t>(size) + sizeof kEntryEnd);
        data.append(utf8, static_cast<size_t>(size));
        data.append(kEntryEnd);
    }

    int err;
    std::string failed_path;
    gil::without_gil([&] { err = append_entry(dir, path, is_text ? &data : nullptr, &failed_path); });
    if (err != 0) {
        errno = err;
        raise_os_error(err, failed_path);
    }
    if (!is_text) {
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(message)->tp_name);
        throw py::error_already_set();
    }
}

void session_write(const std::string& message, PyObject* logfile, bool print) {
    session_write(std::vector<SessionEntry>{{message, print}}, logfile);
}

void session_write(const std::vector<SessionEntry>& entries, PyObject* logfile) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (const SessionEntry& e : entries)
        if (e.print) tell(e.message);

    Append append;
    try {
        append.dir = directory_of(logfile);
    } catch (py::error_already_set&) {
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    append.path = day_file(append.dir, "");
    if (!append.dir.empty() && append.dir.front() == '/') {
        append.io_dir = append.dir;
        append.io_path = append.path;
    } else {
        // Where the call was made: the writer may write after the working
        // folder has changed.
        std::error_code ec;
        append.io_dir = std::filesystem::absolute(append.dir, ec).string();
        if (ec) append.io_dir = append.dir;
        append.io_path = append.io_dir + append.path.substr(append.dir.size());
    }
    append.folder = &folder_log(append.dir);
    std::size_t size = 0;
    for (const SessionEntry& e : entries) size += e.message.size() + sizeof kEntryEnd - 1;
    append.data.reserve(size);
    for (const SessionEntry& e : entries) append.data.append(e.message).append(kEntryEnd);
    append.entries = entries.size();
    hand_over(std::move(append));
    PyErr_Restore(type, value, traceback);
}

void flush_session_logs(double seconds) { flush(seconds); }

namespace {

void logs_txt(PyObject*, methods::Args a) {
    int truth = PyObject_IsTrue(a[2]);
    if (truth < 0) throw py::error_already_set();
    write(a[0], a[1], truth == 1, a[3]);
}

constexpr methods::Row kLogRows[] = {
    {"logs_txt",
     methods::method<logs_txt>,
     {methods::arg("e"), methods::arg("logfile"), methods::opt("_print", true), methods::opt("sf", "")},
     "Print the message (when _print) and append it with a separator line to {logfile}/{YYYY-MM-DD}{sf}.txt."},
};

void flush_log(PyObject*, methods::Args) { flush(); }

constexpr methods::Row kFlushRows[] = {
    {"_flush_log",
     methods::method<flush_log>,
     {},
     "Wait until every entry that the sessions have made so far is in its daily log file."},
};

}  // namespace

extern const methods::Table log_functions{kLogRows};
extern const methods::Table flush_methods{kFlushRows};

}  // namespace fxlink::dailylog
