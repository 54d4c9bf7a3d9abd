// Atomic replacement of a file: every file the module writes whole (CSV
// snapshots, the instrument cache, the position snapshot) goes through here,
// so a reader sees the old file or the new one, never a part of either.
#pragma once

#include <string>
#include <string_view>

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

// Sets the OSError of a failed write (with the GIL) and raises it
// (pybind11::error_already_set).
[[noreturn]] void raise_write_error(int err, const std::string& failed);

}  // namespace fxlink::files
