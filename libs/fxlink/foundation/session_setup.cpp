#include "foundation/session_setup.h"

#include <string>

#include "foundation/front_selection.h"
#include "foundation/host.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"

namespace py = pybind11;

namespace fxlink::setup {
namespace {

bool non_empty(py::handle v, bool list) {
    if (list ? !PyList_Check(v.ptr()) : !PyUnicode_Check(v.ptr())) return false;
    return py::len(v) > 0;
}

}  // namespace

py::object broker_id_of(const py::object& accounts, const py::object& broker_arg) {
    const int named = PySequence_Contains(accounts.ptr(), broker_arg.ptr());
    if (named < 0) throw py::error_already_set();
    if (named == 0) return broker_arg;
    return accounts[broker_arg][py::str("BrokerID")];
}

py::object front_candidates(py::handle front_arg, py::handle accounts, py::handle broker_arg, const char* entry_key) {
    if (non_empty(front_arg, true)) return py::reinterpret_borrow<py::object>(front_arg);
    if (non_empty(front_arg, false)) {
        py::list one;
        one.append(front_arg);
        return one;
    }
    py::object entry = py::reinterpret_borrow<py::object>(accounts)[broker_arg];
    return entry[py::str(entry_key)];
}

py::list fastest_fronts(const py::object& candidates, const char* label) {
    try {
        return fronts::select_fastest_front(candidates);
    } catch (py::error_already_set& e) {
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

}  // namespace fxlink::setup
