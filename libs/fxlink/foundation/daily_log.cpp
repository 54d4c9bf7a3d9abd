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
#include "foundation/time_stamps.h"

namespace py = pybind11;

namespace fxlink::dailylog {
namespace {

constexpr const char kSeparator[] = "\n------------------------------\n";

std::mutex g_locks_mutex;
std::map<std::string, std::unique_ptr<std::mutex>> g_file_locks;

// A folder that sessions log to: its entries are written one at a time, and
// while its writes fail the entries lost are counted.
struct FolderLog {
    std::mutex writing;
    bool failing = false;
    unsigned long long lost = 0;
};
std::map<std::string, std::unique_ptr<FolderLog>> g_folders;

// A path as a key: absolute and lexically normal, so that two spellings of
// one file or folder share it.
std::string normal_key(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : p).lexically_normal().string();
}

// What an absolute path, as a caller spelled it, was found under: every
// entry of a session's log names the same folder and day file, and the
// normal form of an absolute path does not change (a relative one follows
// the working folder, so it is worked out on every call).
std::map<std::string, std::mutex*> g_file_lock_of;
std::map<std::string, FolderLog*> g_folder_of;

template <class Entry, class Make>
Entry& remembered(std::map<std::string, Entry*>& spelled, const std::string& path, Make&& make) {
    const bool absolute = !path.empty() && path.front() == '/';
    if (absolute) {
        std::lock_guard<std::mutex> guard(g_locks_mutex);
        auto it = spelled.find(path);
        if (it != spelled.end()) return *it->second;
    }
    Entry& entry = make();
    if (absolute) {
        std::lock_guard<std::mutex> guard(g_locks_mutex);
        spelled.emplace(path, &entry);
    }
    return entry;
}

// The lock of one log file, keyed by its normalised absolute path.
std::mutex& file_lock(const std::string& path) {
    return remembered(g_file_lock_of, path, [&]() -> std::mutex& {
        std::string key = normal_key(path);
        std::lock_guard<std::mutex> guard(g_locks_mutex);
        auto& slot = g_file_locks[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        return *slot;
    });
}

FolderLog& folder_log(const std::string& dir) {
    return remembered(g_folder_of, dir, [&]() -> FolderLog& {
        std::string key = normal_key(dir);
        while (key.size() > 1 && key.back() == '/') key.pop_back();
        std::lock_guard<std::mutex> guard(g_locks_mutex);
        auto& slot = g_folders[key];
        if (!slot) slot = std::make_unique<FolderLog>();
        return *slot;
    });
}

[[noreturn]] void raise_os_error(int err, const std::string& filename) {
    PyObject* name = PyUnicode_DecodeFSDefault(filename.c_str());
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_XDECREF(name);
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

// As OSError shows itself: "[Errno 13] Permission denied: '/x/2024-01-02.txt'".
std::string os_error_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::error_code(err, std::generic_category()).message() + ": '" +
           path + "'";
}

// A console line of the log itself; a console that cannot be written is
// passed over.
void echo(const std::string& text) {
    try {
        host().print(py::str(text));
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
    PyErr_Clear();
}

}  // namespace

std::string default_dir() { return host().libs_dir + "/logs"; }

void write(PyObject* message, PyObject* logfile, bool print, PyObject* sf) {
    if (print) host().print(py::handle(message));

    const std::string dir = directory_of(logfile);
    std::string suffix = sf == nullptr ? std::string() : std::string(py::str(py::handle(sf)));
    const std::string path = day_file(dir, suffix);

    std::string data;
    const bool is_text = PyUnicode_Check(message);
    if (is_text) {
        Py_ssize_t size;
        const char* utf8 = PyUnicode_AsUTF8AndSize(message, &size);
        if (utf8 == nullptr) throw py::error_already_set();
        data.reserve(static_cast<size_t>(size) + sizeof kSeparator);
        data.append(utf8, static_cast<size_t>(size));
        data.append(kSeparator);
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

bool session_write(const std::string& message, PyObject* logfile, bool print) {
    return session_write(std::vector<SessionEntry>{{message, print}}, logfile);
}

bool session_write(const std::vector<SessionEntry>& entries, PyObject* logfile) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (const SessionEntry& e : entries)
        if (e.print) echo(e.message);

    std::string dir;
    try {
        dir = directory_of(logfile);
    } catch (py::error_already_set&) {
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return false;
    }
    const std::string path = day_file(dir, "");
    std::string data;
    for (const SessionEntry& e : entries) data += e.message + kSeparator;

    enum class Outcome { written, first_failure, failure, recovered } outcome = Outcome::written;
    int err = 0;
    std::string failed_path, recovery;
    gil::without_gil([&] {
        FolderLog& folder = folder_log(dir);
        std::lock_guard<std::mutex> guard(folder.writing);
        if (!folder.failing) {
            err = append_entry(dir, path, &data, &failed_path);
        } else {
            // The gap is marked in the file itself, before the entries that end it.
            recovery = stamps::long_form() + " -日志写入恢复,目录:" + dir + ",写入失败期间丢失日志" +
                       std::to_string(folder.lost) + "条";
            const std::string marked = recovery + kSeparator + data;
            err = append_entry(dir, path, &marked, &failed_path);
        }
        if (err != 0) {
            outcome = folder.failing ? Outcome::failure : Outcome::first_failure;
            folder.failing = true;
            folder.lost += entries.size();
        } else if (folder.failing) {
            outcome = Outcome::recovered;
            folder.failing = false;
            folder.lost = 0;
        }
    });
    if (outcome == Outcome::first_failure)
        echo(stamps::long_form() + " -日志写入失败,目录:" + dir + ",错误信息:" + os_error_text(err, failed_path) +
             ";此后写入失败的日志只计数,写入恢复时报告丢失条数");
    else if (outcome == Outcome::recovered)
        echo(recovery);
    PyErr_Restore(type, value, traceback);
    return err == 0;
}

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

}  // namespace

extern const methods::Table log_functions{kLogRows};

}  // namespace fxlink::dailylog
