/*
 * Updates the snapshot by reading the old object, overwriting three members from the session's
 * books and replacing the file. log_json is the Python entry to write_position_snapshot, which
 * holds the data lock over the whole cycle, so two writers cannot both start from the same old
 * object. The JSON text is complete before the write begins, so a failing conversion leaves the
 * target unwritten.
 */
#include "trader/session/position_snapshot.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/atomic_file.h"
#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "trader/session/session_log.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader {
namespace {

py::object open_file(const std::string& path, const char* mode) {
    return py::module_::import("io").attr("open")(path, mode, "encoding"_a = "utf-8");
}

// The object already in the file, or a new one. A file that is no JSON
// object is moved aside to `.bad`.
py::dict existing_snapshot(TraderSession& st, const std::string& path) {
    py::object os = host().os;
    if (!os.attr("path").attr("isfile")(path).cast<bool>()) return py::dict();
    // Stays None when decoding fails, which skips the parse and leads to the move aside.
    py::object content = py::none();
    py::object file = open_file(path, "r");
    try {
        content = file.attr("read")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) {  // undecodable text counts as no JSON object
            file.attr("close")();
            throw;
        }
    }
    // Closed before the rename below, because Windows refuses to move a file that is open.
    file.attr("close")();
    if (!content.is_none()) {
        try {
            py::object parsed = host().json.attr("loads")(content);
            // Valid JSON of another kind, such as [1, 2], falls through and is moved aside like
            // broken text.
            if (PyDict_Check(parsed.ptr())) return py::reinterpret_borrow<py::dict>(parsed);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    const std::string bad = path + ".bad";
    // Replaces an earlier .bad file, so just the latest rejected one is kept.
    os.attr("replace")(path, bad);
    session_log(st, stamps::long_form() + " -持仓快照文件不是JSON对象,已另存为" + bad + "\n");
    return py::dict();
}

PyObject* log_json(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        write_position_snapshot(*st);
        Py_RETURN_NONE;
    });
}

constexpr methods::Row kPositionSnapshotRows[] = {
    {"log_json",
     methods::method<log_json>,
     {},
     "Write Position, MiDdict and Account to PositionTest.json in the log directory."},
};

}  // namespace

void write_position_snapshot(TraderSession& st) {
    const std::string path = py::str(st.log_dir).cast<std::string>() + "/PositionTest.json";
    DataLock lock(st);
    py::dict snapshot = existing_snapshot(st, path);
    snapshot["Position"] = st.Position;
    snapshot["MiDdict"] = st.snapshot_mid_dict;
    snapshot["Account"] = st.AccountDict;
    py::str text = host().json.attr("dumps")(snapshot, "indent"_a = 4, "ensure_ascii"_a = true);
    Py_ssize_t size = 0;
    // The pointer refers to a buffer owned by text, which must therefore outlive the write.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    files::write_atomically(path, std::string_view(utf8, static_cast<std::size_t>(size)));
}

extern const methods::Table position_snapshot_methods{kPositionSnapshotRows};

}  // namespace fxlink::trader
