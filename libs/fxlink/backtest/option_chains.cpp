#include "backtest/option_chains.h"

#include "backtest/session_state.h"
#include "trader/combinations/option_chains.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace comb = trader::combinations;

comb::ChainBooks backtest_books(PyObject* self) {
    BacktestSession& st = state_of(self);
    return {st.data_lock, st.ProductPropertyData};
}

PyObject* get_symbol_option(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return comb::symbol_option_method(self, args, nargsf, kwnames, backtest_books);
}

PyMethodDef symbol_option_def = comb::symbol_option_def(get_symbol_option);

}  // namespace

void install_option_chains(py::handle cls) { comb::install_option_chains(cls, &symbol_option_def); }

}  // namespace fxlink::backtest
