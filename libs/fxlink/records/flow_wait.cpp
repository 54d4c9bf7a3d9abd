#include "records/flow_wait.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

#include "foundation/gil_release.h"

namespace fxlink::records {
namespace {

constexpr std::chrono::microseconds kFlowWaitRetryPause{1000};

PyObject* enable_reqtime_name() {
    static PyObject* name = PyUnicode_InternFromString("enable_reqtime");
    return name;
}

}  // namespace

void wait_for_flow(PyObject* channel, PyObject* record, const std::atomic<bool>* stop) {
    while (stop == nullptr || !stop->load()) {
        PyObject* answer = PyObject_CallMethodOneArg(channel, enable_reqtime_name(), record);
        if (answer == nullptr) throw pybind11::error_already_set();
        int admitted = PyObject_IsTrue(answer);
        Py_DECREF(answer);
        if (admitted < 0) throw pybind11::error_already_set();
        if (admitted) return;
        gil::without_gil([] { std::this_thread::sleep_for(kFlowWaitRetryPause); });
    }
}

}  // namespace fxlink::records
