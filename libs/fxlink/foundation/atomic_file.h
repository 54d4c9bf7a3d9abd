// Atomic replacement of a file: every file the module writes whole (CSV
// snapshots, the instrument cache, the position snapshot) goes through here,
// so a reader sees the old file or the new one, never a part of either.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fxlink::files {

// Writes `content` to a temporary file in the target's folder, under a name
// unique to this writer (process and call), syncs it to disk, renames it over
// `path` and syncs the folder. On failure the temporary file is removed and
// the target is left as it was. Call with the GIL held; it is released while
// the file is written. Raises OSError (pybind11::error_already_set).
void write_atomically(const std::string& path, std::string_view content);

// The same write without the GIL (call it without): 0, or an errno value
// with `failed` naming the file that failed.
int replace_file(const std::string& path, std::string_view content, std::string* failed);

// As replace_file, the content being `pieces` one after another, written
// from where they lie (gathered writes) rather than copied into one string.
int replace_file(const std::string& path, const std::vector<std::string_view>& pieces, std::string* failed);

// What tells a file on disk from another: its device, inode, size and
// modification time. A file rewritten, replaced or touched since has
// another.
struct FileStamp {
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified_s = 0, modified_ns = 0;
    bool operator==(const FileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified_s == o.modified_s &&
               modified_ns == o.modified_ns;
    }
};

// The stamp of `path`, or false when it cannot be read (no file, say).
// Without the GIL.
bool stamp_of(const std::string& path, FileStamp* out);

// Sets the OSError of a failed write (with the GIL) and raises it
// (pybind11::error_already_set).
[[noreturn]] void raise_write_error(int err, const std::string& failed);

// Removes from `folder` the temporary files that write_atomically left for the
// files `names` when its process died before the rename: "{name}.{pid}-{n}.tmp"
// whose pid is not a running process (nor this one, whose writers may be busy).
// A temporary of a live writer, any other file, and what cannot be removed
// stay. Returns the number removed. Call with the GIL held; it is released
// while the folder is read. Never throws.
int remove_stale_temporaries(const std::string& folder, std::initializer_list<std::string_view> names);

// The log line of such a removal (time stamp, count, folder, line break).
std::string stale_temporaries_line(int removed, const std::string& folder);

}  // namespace fxlink::files
