#include "backtest/option_chains.h"

#include "backtest/session_state.h"
#include "foundation/call_arguments.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/held_lock.h"
#include "trader/combinations/option_chains.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

PyObject* get_symbol_option(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"UnderlyingInstrID", "OptionsType"};
    static const arguments::Parameters params{"get_symbol_option", names, 2, 2, false};
    PyObject* given[2];
    if (!arguments::bind(params, args, nargsf, kwnames, given)) return nullptr;
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        locks::HeldLock lock(st.data_lock);
        py::object frame = st.ProductPropertyData;
        return trader::combinations::option_chains(frame, given[0], given[1]).release().ptr();
    });
}

PyObject* get_option(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"underlying_price", "price_level", "group_option"};
    static const arguments::Parameters params{"get_option", names, 3, 3, false};
    PyObject* given[3];
    if (!arguments::bind(params, args, nargsf, kwnames, given)) return nullptr;
    return boundary::call([&]() -> PyObject* {
        py::object group = py::reinterpret_borrow<py::object>(given[2]);
        return trader::combinations::pick_option(given[0], given[1], group).release().ptr();
    });
}

PyMethodDef kMethods[] = {
    {"get_symbol_option", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_symbol_option)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_symbol_option(UnderlyingInstrID, OptionsType): the listed options of an underlying (\"CALL\", \"PUT\", "
     "else both), one frame per expiry date in ascending order, each by strike with row_index first."},
    {"get_option", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_option)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_option(underlying_price, price_level, group_option): the option price_level strikes into the money from "
     "the at-the-money strike of one expiry group: {option, strike_price, expire_rest_days, ExpireDate, spread}."},
};

}  // namespace

void install_option_chains(py::handle cls) {
    for (PyMethodDef& def : kMethods) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::backtest
