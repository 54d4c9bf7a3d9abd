/*
 * Builds three word-to-code dicts once and hands the same objects to C++ callers and, as class
 * attributes, to Python, so a change made through either is seen by both.
 */
#include "trader/session/code_tables.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace fxlink::trader {
namespace {

PyObject* g_direction = nullptr;
PyObject* g_offset = nullptr;
PyObject* g_comb_direction = nullptr;

PyObject* make(std::initializer_list<std::pair<const char*, const char*>> rows) {
    py::dict d;
    for (const auto& [word, code] : rows) d[py::str(word)] = py::str(code);
    return d.release().ptr();  // kept for the life of the process
}

}  // namespace

// These return null until install_code_tables has run.
PyObject* direction_table() { return g_direction; }
PyObject* offset_table() { return g_offset; }
PyObject* comb_direction_table() { return g_comb_direction; }

void install_code_tables(py::handle cls) {
    // A repeated install publishes the existing dicts again, so pointers already borrowed stay
    // valid.
    if (g_direction == nullptr) {
        g_direction = make({{"Buy", "0"}, {"Sell", "1"}});
        g_offset = make({{"Open", "0"}, {"Close", "1"}, {"CloseToday", "3"}, {"CloseYesterday", "4"}});
        g_comb_direction = make({{"Comb", "0"}, {"UnComb", "1"}});
    }
    cls.attr("DIRECTION") = py::handle(g_direction);
    cls.attr("OFFSET") = py::handle(g_offset);
    cls.attr("CombDirection") = py::handle(g_comb_direction);
}

}  // namespace fxlink::trader
