/*
 * Builds and prints the start-up progress line. turn_spinner keeps the current character in the
 * session state and appends text to the caller's buffer; show_spinner later prints that buffer in
 * one go.
 */
#include "trader/session/startup_spinner.h"

#include <pybind11/pybind11.h>

#include <string>

#include "foundation/host.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader {
namespace {

const char* const kSteps[] = {"|", "/", "—", "\\"};
constexpr int kStepCount = 4;

// The step after `current`; a value that is no step starts the turn again.
const char* next_step(PyObject* current) {
    if (PyUnicode_Check(current)) {
        const char* utf8 = PyUnicode_AsUTF8(current);
        if (utf8 == nullptr) {
            PyErr_Clear();
        } else {
            for (int i = 0; i < kStepCount; ++i)
                if (std::string(utf8) == kSteps[i]) return kSteps[(i + 1) % kStepCount];
        }
    }
    // Reached for a non-string, an unknown string or one that cannot be encoded: the turn resumes
    // at "/", the step after "|".
    return kSteps[1];
}

}  // namespace

void turn_spinner(PipelineState& st, std::string& shown) {
    if (st.is_login.load() || st.Disconnected.load()) return;
    PyObject* current = st.spinner.ptr();
    if (current == Py_False) return;
    const std::string step = next_step(current);
    st.spinner = py::str(step);  // read and turned without releasing the GIL
    shown += "\r初始化中-" + step;
    // Five repeats follow the first character, so "|" turns to "/" and shows as "/ / / / / /".
    for (int i = 1; i < 6; ++i) shown += " " + step;
    shown += "     ";
}

void show_spinner(std::string& shown) {
    if (shown.empty()) return;
    py::str line(shown);
    // Emptied before printing, so lines whose print fails are not printed again.
    shown.clear();
    host().print(line, "end"_a = "", "flush"_a = true);
}

}  // namespace fxlink::trader
