#include "records/flow_wait.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/gil_release.h"

namespace fxlink::records {
namespace {

// The pause after a refusal: 1 ms, doubled after each further refusal up to
// 5 ms. A request paced to one a second is asked about some two hundred
// times instead of a thousand, each ask a take of the GIL that the quote
// and return processors wait for; a request admitted within a few
// milliseconds is still asked about every millisecond or two.
constexpr std::chrono::microseconds kFlowWaitFirstPause{1000};
constexpr std::chrono::microseconds kFlowWaitLongestPause{5000};

PyObject* enable_reqtime_name() {
    static PyObject* name = PyUnicode_InternFromString("enable_reqtime");
    return name;
}

}  // namespace

void wait_for_flow(PyObject* channel, PyObject* record, const std::atomic<bool>* stop) {
    std::chrono::microseconds pause = kFlowWaitFirstPause;
    while (stop == nullptr || !stop->load()) {
        int admitted;
        {
            auto answer = pybind11::reinterpret_steal<pybind11::object>(
                PyObject_CallMethodOneArg(channel, enable_reqtime_name(), record));
            if (!answer) throw pybind11::error_already_set();
            admitted = PyObject_IsTrue(answer.ptr());
        }
        if (admitted < 0) throw pybind11::error_already_set();
        if (admitted) return;
        gil::without_gil([pause] { std::this_thread::sleep_for(pause); });
        pause = std::min(pause * 2, kFlowWaitLongestPause);
    }
}

}  // namespace fxlink::records
