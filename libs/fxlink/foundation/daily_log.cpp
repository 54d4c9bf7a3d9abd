#include "foundation/daily_log.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/host.h"
#include "foundation/time_stamps.h"

namespace py = pybind11;

namespace fxlink::dailylog {
namespace {

constexpr const char kSeparator[] = "\n------------------------------\n";

std::mutex g_locks_mutex;
std::map<std::string, std::unique_ptr<std::mutex>> g_file_locks;

// The lock of one log file, keyed by its normalised absolute path.
std::mutex& file_lock(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    std::string key = (ec ? std::filesystem::path(path) : p).lexically_normal().string();
    std::lock_guard<std::mutex> guard(g_locks_mutex);
    auto& slot = g_file_locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

[[noreturn]] void raise_os_error(int err, const std::string& filename) {
    PyObject* name = PyUnicode_DecodeFSDefault(filename.c_str());
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_XDECREF(name);
    (void)err;
    throw py::error_already_set();
}

// Creates the directory and appends `data` to the file, without the GIL.
// Returns 0, or an errno value with `failed_path` naming what failed.
int append_entry(const std::string& dir, const std::string& path, const std::string* data, std::string* failed_path) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *failed_path = dir;
        return ec.value();
    }
    std::lock_guard<std::mutex> guard(file_lock(path));
    std::FILE* f = std::fopen(path.c_str(), "a+");
    if (f == nullptr) {
        *failed_path = path;
        return errno;
    }
    int err = 0;
    if (data != nullptr && !data->empty() && std::fwrite(data->data(), 1, data->size(), f) != data->size()) err = errno;
    if (std::fclose(f) != 0 && err == 0) err = errno;
    if (err != 0) *failed_path = path;
    return err;
}

}  // namespace

std::string default_dir() { return host().libs_dir + "/logs"; }

void write(PyObject* message, PyObject* logfile, bool print, PyObject* sf) {
    if (print) host().print(py::handle(message));

    std::string dir;
    int truth = logfile == nullptr ? 0 : PyObject_IsTrue(logfile);
    if (truth < 0) throw py::error_already_set();
    dir = truth ? std::string(py::str(logfile)) : default_dir();
    std::string suffix = sf == nullptr ? std::string() : std::string(py::str(py::handle(sf)));
    const std::string path = dir + "/" + stamps::local_time("%Y-%m-%d") + suffix + ".txt";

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
    Py_BEGIN_ALLOW_THREADS
    err = append_entry(dir, path, is_text ? &data : nullptr, &failed_path);
    Py_END_ALLOW_THREADS
    if (err != 0) {
        errno = err;
        raise_os_error(err, failed_path);
    }
    if (!is_text) {
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(message)->tp_name);
        throw py::error_already_set();
    }
}

void write(const std::string& message, PyObject* logfile, bool print) {
    py::str text(message);
    write(text.ptr(), logfile, print, nullptr);
}

void install(py::module_& module) {
    module.attr("logs_txt") = py::cpp_function(
        [](py::object e, py::object logfile, py::object print, py::object sf) {
            int truth = PyObject_IsTrue(print.ptr());
            if (truth < 0) throw py::error_already_set();
            write(e.ptr(), logfile.ptr(), truth == 1, sf.ptr());
        },
        py::name("logs_txt"), py::scope(module), py::arg("e"), py::arg("logfile"), py::arg("_print") = true,
        py::arg("sf") = "",
        "Print the message (when _print) and append it with a separator line to {logfile}/{YYYY-MM-DD}{sf}.txt.");
}

}  // namespace fxlink::dailylog
