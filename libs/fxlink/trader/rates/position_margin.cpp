#include "trader/rates/position_margin.h"

#include "foundation/class_registry.h"
#include "records/keys/positions.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::rates {

py::object position_margin(TraderSession& st) {
    DataLock lock(st);
    py::object book = st.PositionDict;
    py::object sum = py::int_(0);
    PyObject *key, *record;
    Py_ssize_t pos = 0;
    while (PyDict_Next(book.ptr(), &pos, &key, &record)) {
        PyObject* added = PyNumber_Add(sum.ptr(), required(record, keys::UseMargin).ptr());
        if (added == nullptr) throw py::error_already_set();
        sum = py::reinterpret_steal<py::object>(added);
    }
    return sum;
}

void install_position_margin(py::handle cls) {
    cls.attr("get_pos_margin") = py::cpp_function(
        [](py::handle self) {
            TraderSession* st = session_of(self.ptr());
            if (st == nullptr) throw py::error_already_set();
            return position_margin(*st);
        },
        py::name("get_pos_margin"), py::is_method(cls), py::sibling(py::getattr(cls, "get_pos_margin", py::none())),
        "Sum of UseMargin over the CTP position book.");
}

}  // namespace fxlink::trader::rates
