#include "foundation/work_threads.h"

#include <utility>

#include "foundation/host.h"

namespace py = pybind11;

namespace fxlink::workers {

py::object work_thread(PyObject* self, const char* body, py::handle exception_queue, const char* prefix) {
    py::dict kwargs;
    kwargs["target"] = py::handle(self).attr(body);
    kwargs["args"] = py::tuple();
    kwargs["kwargs"] = py::dict();
    if (exception_queue) kwargs["exception_queue"] = exception_queue;
    if (prefix != nullptr) kwargs["name_prefix"] = prefix;
    return host().WorkThread(**kwargs);
}

void start_listed(py::object& slot, py::object thread, py::list& threads) {
    slot = std::move(thread);
    threads.append(slot);
    slot.attr("start")();
}

}  // namespace fxlink::workers
