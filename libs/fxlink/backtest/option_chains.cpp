/*
 * Offers the trading session's option chain lookup on the backtest's data, so both sessions share
 * one selection rule.
 */
#include "backtest/option_chains.h"

#include "backtest/session_state.h"
#include "trader/combinations/option_chains.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace comb = trader::combinations;

PyObject* backtest_symbol_options(BacktestSession& st, methods::Args a) {
    // Takes no lock itself: data_lock is handed over together with the frame it guards.
    return comb::symbol_options({st.data_lock, st.ProductPropertyData}, a);
}

constexpr methods::Row kOptionChainRows[] = {
    {"get_symbol_option",
     methods::method<backtest_symbol_options>,
     {methods::arg("UnderlyingInstrID"), methods::arg("OptionsType")},
     comb::kSymbolOptionDoc},
};

}  // namespace

extern const methods::Table option_chain_methods{kOptionChainRows};

}  // namespace fxlink::backtest
