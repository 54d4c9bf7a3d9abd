/*
 * Turns the broker, front and directory arguments of a session into the values it starts with,
 * looking names up in the broker table passed in as `accounts`. require_broker refuses with a full
 * explanation, whereas front_candidates raises a bare KeyError for an unknown entry, so the check
 * belongs before the lookup. The result of front_candidates is what fastest_fronts probes. Python
 * errors pass through to the caller, except the OSError of a log directory that cannot be made.
 */
#include "foundation/session_setup.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/front_selection.h"
#include "foundation/host.h"
#include "foundation/tables.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::setup {
namespace {

// The type is tested before the length, so None or a number gives false instead of an error from
// len().
bool non_empty(py::handle v, bool list) {
    if (list ? !PyList_Check(v.ptr()) : !PyUnicode_Check(v.ptr())) return false;
    return py::len(v) > 0;
}

// "read from <file>" and what the table holds, for the texts of a refused BrokerID.
std::string table_source(const py::object& accounts) {
    const std::string path = tables::environments_path(host().libs_dir);
    std::error_code ec;
    const bool empty = py::len(accounts) == 0;
    // With the error_code overload a path that cannot be examined counts as absent instead of
    // throwing. The file is called missing only when the table is empty too; a table with entries
    // has them listed either way.
    if (!std::filesystem::exists(path, ec) && empty) return "read from " + path + ": no such file, so it is empty";
    if (empty) return "read from " + path + "; it has no entries";
    std::string text = "read from " + path + "; its entries: ";
    bool first = true;
    for (py::handle name : accounts) {
        text += (first ? "" : ", ") + values::repr_of(name);
        first = false;
    }
    return text;
}

// {"A", "B"} gives "A and B", three names give "A and B and C", and an empty vector gives an empty
// text.
std::string joined_with_and(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t n = 0; n < names.size(); ++n) text += (n == 0 ? "" : " and ") + names[n];
    return text;
}

// The Python error must be set before the throw, because error_already_set takes over the error
// that is pending when it is constructed.
[[noreturn]] void refuse_with_key_error(const std::string& text) {
    PyErr_SetObject(PyExc_KeyError, py::str(text).ptr());
    throw py::error_already_set();
}

}  // namespace

void require_broker(const char* function, const py::object& accounts, const py::object& broker_arg,
                    const std::vector<std::string>& from_entry) {
    const std::string head = std::string(function) + "() argument 'BrokerID'";
    // Tested ahead of from_entry, so a BrokerID that is not a text is refused even when no
    // argument has to be filled in.
    if (!PyUnicode_Check(broker_arg.ptr()))
        refuse_with_key_error(head + " must be a text (str), not " + Py_TYPE(broker_arg.ptr())->tp_name +
                              ": the broker id itself, or the name of an entry of the broker table BrokerID_Account (" +
                              table_source(accounts) + ")");
    // With nothing to fill in, a text that names no entry is accepted: it is then the broker id
    // itself, as broker_id_of treats it.
    if (from_entry.empty()) return;
    // The result has three values: 1 for found, 0 for not found, and negative with a Python error
    // pending, which has to be thrown on.
    const int named = PySequence_Contains(accounts.ptr(), broker_arg.ptr());
    if (named < 0) throw py::error_already_set();
    if (named == 1) return;
    const std::string shown = values::repr_of(broker_arg);
    const bool one = from_entry.size() == 1;
    refuse_with_key_error(head + ": " + shown + " names no entry of the broker table BrokerID_Account (" +
                          table_source(accounts) + "), and the empty " + joined_with_and(from_entry) +
                          (one ? " is" : " are") + " taken from that entry: pass " + joined_with_and(from_entry) +
                          ", or add an entry " + shown +
                          " to BrokerID_Account in that file, which is read when the module is imported");
}

py::object broker_id_of(const py::object& accounts, const py::object& broker_arg) {
    const int named = PySequence_Contains(accounts.ptr(), broker_arg.ptr());
    if (named < 0) throw py::error_already_set();
    if (named == 0) return broker_arg;
    return accounts[broker_arg][py::str("BrokerID")];
}

py::object front_candidates(py::handle front_arg, py::handle accounts, py::handle broker_arg, const char* entry_key) {
    // The caller's own list is returned, not a copy.
    if (non_empty(front_arg, true)) return py::reinterpret_borrow<py::object>(front_arg);
    if (non_empty(front_arg, false)) {
        py::list one;
        one.append(front_arg);
        return one;
    }
    // An empty list, an empty text and a value of any other type, such as None, all end up here.
    // The entry's own object is returned, so changing it would change the table.
    py::object entry = py::reinterpret_borrow<py::object>(accounts)[broker_arg];
    return entry[py::str(entry_key)];
}

py::list fastest_fronts(const py::object& candidates, const char* label) {
    try {
        return fronts::select_fastest_front(candidates);
    } catch (py::error_already_set& e) {
        // Only the RuntimeError gets a printed line; other errors go on without one. The bare
        // throw below passes on the same exception in both cases.
        if (e.matches(PyExc_RuntimeError))
            host().print(py::str(stamps::short_form() + " -" + label + "连接失败: " + values::text_of(e.value())));
        throw;
    }
}

py::object base_directory(const py::object& flowfile) {
    if (values::truthy(flowfile)) return flowfile;
    if (!host().libs_dir.empty()) return py::str(host().libs_dir);
    return host().os.attr("getcwd")();
}

void make_log_directory(const py::object& dir) {
    try {
        host().os.attr("makedirs")(dir, "exist_ok"_a = true);
    } catch (py::error_already_set& e) {
        // An existing directory is no error because of exist_ok, while a plain file in its place
        // raises an OSError and is ignored here. Other errors, such as the TypeError for a value
        // that is no path, still reach the caller.
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace fxlink::setup
