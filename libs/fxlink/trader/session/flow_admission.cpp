#include "trader/session/flow_admission.h"

#include <chrono>
#include <thread>

namespace py = pybind11;

namespace fxlink::trader {

void wait_for_admission(TraderSession& st, PyObject* record) {
    py::object enable = st.TimeFrequency.attr("enable_reqtime");
    for (;;) {
        py::object admitted = enable(py::handle(record));
        int truth = PyObject_IsTrue(admitted.ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth == 1) return;
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void count_sent_request(TraderSession& st, PyObject* record) {
    st.TimeFrequency.attr("add_reqtime")(py::handle(record));
}

}  // namespace fxlink::trader
