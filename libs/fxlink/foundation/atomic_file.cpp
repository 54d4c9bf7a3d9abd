#include "foundation/atomic_file.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dirent.h>
#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "foundation/gil_release.h"
#include "foundation/time_stamps.h"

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

// What one write call takes: the kernel copies it without letting other
// threads run on its processor (it does not preempt), so a large file goes
// in slices, with other threads let run between them.
constexpr std::size_t kWriteSlice = 256 * 1024;

// The most pieces one gathered write takes.
constexpr std::size_t kPiecesPerWrite = 256;

// Writes `pieces` to `fd` in gathered writes of at most kWriteSlice bytes
// (a piece larger than that is cut): 0, or an errno value.
int write_pieces(int fd, const std::vector<std::string_view>& pieces) {
    std::size_t next = 0;    // the first piece not wholly written
    std::size_t offset = 0;  // the bytes of it already written
    iovec batch[kPiecesPerWrite];
    while (next < pieces.size()) {
        std::size_t count = 0;
        std::size_t bytes = 0;
        for (std::size_t p = next; p < pieces.size() && count < kPiecesPerWrite && bytes < kWriteSlice; ++p) {
            const std::size_t from = p == next ? offset : 0;
            const std::size_t size = std::min(pieces[p].size() - from, kWriteSlice - bytes);
            if (size == 0) continue;
            batch[count].iov_base = const_cast<char*>(pieces[p].data() + from);
            batch[count].iov_len = size;
            ++count;
            bytes += size;
        }
        ssize_t n = 0;
        if (count > 0) {
            n = ::writev(fd, batch, static_cast<int>(count));
            if (n < 0) {
                if (errno != EINTR) return errno;
                continue;
            }
        }
        // Past what was written: whole pieces, then into the next one.
        std::size_t left = static_cast<std::size_t>(n);
        while (next < pieces.size() && left >= pieces[next].size() - offset) {
            left -= pieces[next].size() - offset;
            offset = 0;
            ++next;
        }
        offset += left;
        if (next < pieces.size()) gil::let_others_run();
    }
    return 0;
}

// Writes, syncs and renames without the GIL. 0, or an errno value with
// `failed` naming the file that failed.
int replace(const std::string& path, const std::string& temporary, const std::vector<std::string_view>& pieces,
            std::string* failed) {
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        *failed = temporary;
        return errno;
    }
    int err = write_pieces(fd, pieces);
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

// The pid of `entry` when it is "{name}.{pid}-{n}.tmp", else 0.
long long temporary_pid(std::string_view entry, std::string_view name) {
    constexpr std::string_view kEnd = ".tmp";
    if (entry.size() <= name.size() + 1 + kEnd.size() || entry.substr(0, name.size()) != name ||
        entry[name.size()] != '.' || entry.substr(entry.size() - kEnd.size()) != kEnd)
        return 0;
    const std::string_view middle = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - kEnd.size());
    const std::size_t dash = middle.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size() || dash > 10) return 0;
    long long pid = 0;
    for (std::size_t k = 0; k < middle.size(); ++k) {
        if (k == dash) continue;
        if (middle[k] < '0' || middle[k] > '9') return 0;
        if (k < dash) pid = pid * 10 + (middle[k] - '0');
    }
    return pid > 0 && pid <= INT_MAX ? pid : 0;
}

// Whether a process of that pid may still be writing: this one, or any that
// exists (one of another user answers EPERM).
bool may_be_writing(long long pid) {
    if (pid == static_cast<long long>(getpid())) return true;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

int remove_in(const std::string& folder, std::initializer_list<std::string_view> names) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    int removed = 0;
    const int fd = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        const std::string_view entry(e->d_name);
        for (std::string_view name : names) {
            const long long pid = temporary_pid(entry, name);
            if (pid == 0) continue;
            struct stat info;
            if (fstatat(fd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                !may_be_writing(pid) && unlinkat(fd, e->d_name, 0) == 0)
                ++removed;
            break;
        }
    }
    closedir(dir);
    return removed;
}

}  // namespace

int replace_file(const std::string& path, std::string_view content, std::string* failed) {
    return replace(path, temporary_name(path), {content}, failed);
}

int replace_file(const std::string& path, const std::vector<std::string_view>& pieces, std::string* failed) {
    return replace(path, temporary_name(path), pieces, failed);
}

int remove_stale_temporaries(const std::string& folder, std::initializer_list<std::string_view> names) {
    int removed = 0;
    gil::without_gil([&] { removed = remove_in(folder, names); });
    return removed;
}

std::string stale_temporaries_line(int removed, const std::string& folder) {
    return stamps::long_form() + " -已删除异常退出时遗留的快照临时文件" + std::to_string(removed) +
           "个,目录:" + folder + "\n";
}

void write_atomically(const std::string& path, std::string_view content) {
    std::string failed;
    int err;
    gil::without_gil([&] { err = replace_file(path, content, &failed); });
    if (err == 0) return;
    raise_write_error(err, failed);
}

bool stamp_of(const std::string& path, FileStamp* out) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    out->device = static_cast<unsigned long long>(info.st_dev);
    out->inode = static_cast<unsigned long long>(info.st_ino);
    out->size = static_cast<unsigned long long>(info.st_size);
    out->modified_s = static_cast<long long>(info.st_mtim.tv_sec);
    out->modified_ns = static_cast<long long>(info.st_mtim.tv_nsec);
    return true;
}

void raise_write_error(int err, const std::string& failed) {
    errno = err;
    auto name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(failed.c_str()));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    name = py::object();
    throw py::error_already_set();
}

}  // namespace fxlink::files
