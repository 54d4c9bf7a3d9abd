#include "foundation/atomic_file.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/gil_release.h"

namespace py = pybind11;

namespace fxlink::files {
namespace {

std::atomic<unsigned long long> g_writes{0};

// "{path}.{pid}-{n}.tmp": beside the target, so the rename stays within one
// file system, and distinct for every concurrent writer.
std::string temporary_name(const std::string& path) {
    return path + "." + std::to_string(getpid()) + "-" + std::to_string(g_writes.fetch_add(1) + 1) + ".tmp";
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes, syncs and renames without the GIL. 0, or an errno value with
// `failed` naming the file that failed.
int replace(const std::string& path, const std::string& temporary, std::string_view content, std::string* failed) {
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *failed = temporary;
        return errno;
    }
    int err = 0;
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0 && err == 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    *failed = temporary;
    if (err == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
        err = errno;
        *failed = path;
    }
    if (err != 0) {
        unlink(temporary.c_str());
        return err;
    }
    // The rename itself lasts once the folder's entry is on disk; a folder
    // that cannot be synced does not undo the write.
    int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    return 0;
}

}  // namespace

int replace_file(const std::string& path, std::string_view content, std::string* failed) {
    return replace(path, temporary_name(path), content, failed);
}

void write_atomically(const std::string& path, std::string_view content) {
    std::string failed;
    int err;
    gil::without_gil([&] { err = replace_file(path, content, &failed); });
    if (err == 0) return;
    raise_write_error(err, failed);
}

void raise_write_error(int err, const std::string& failed) {
    errno = err;
    PyObject* name = PyUnicode_DecodeFSDefault(failed.c_str());
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_XDECREF(name);
    throw py::error_already_set();
}

}  // namespace fxlink::files
