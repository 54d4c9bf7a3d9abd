/*
 * Fits the backtest session to the shared combination rule. The rule asks for rates, frozen
 * positions and logging through virtual calls, and the session class here answers them from the
 * backtest's getters. Both Python members build such a session for one call and pass
 * kBacktestCombPosition, which selects the backtest form of the rule.
 */
#include "backtest/comb_position_view.h"

#include "backtest/frozen_funds.h"
#include "backtest/method_calls.h"
#include "backtest/rate_lookups.h"
#include "trader/combinations/comb_position_rule.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

namespace comb = trader::combinations;

// The backtest session's books, log, rates and frozen positions. Its rates
// do not depend on `block` nor, for an option, on the price.
class BacktestCombSession final : public comb::SessionCombBooks<BacktestSession> {
public:
    using SessionCombBooks::SessionCombBooks;

    void log(const std::string& text) override { session_log(st_, text, true); }

    py::dict margin_rates(PyObject* id, bool) override { return symbol_margin_rates(st_, id); }
    py::dict commission_rates(PyObject* id, bool) override { return symbol_commission_rates(st_, id); }
    // The price is left unnamed because the getter takes none. The backtest:: prefix is needed
    // here: without it the name would find this member function, which hides the getter of the
    // same name.
    py::dict option_margin_rates(PyObject* id, PyObject*, bool block) override {
        return backtest::option_margin_rates(st_, id, block);
    }
    py::dict option_commission_rates(PyObject* id, bool block) override {
        return backtest::option_commission_rates(st_, id, block);
    }
    py::dict frozen_position(PyObject* id) override { return backtest::frozen_position(st_, id); }
};

// best_price and block default to true.
PyObject* comb_position_of(BacktestSession& st, Args a) {
    // A local on the stack, so nothing may keep a pointer to it after the call; the result leaves
    // as a reference of its own.
    BacktestCombSession session(st);
    return comb::comb_position_view(session, comb::kBacktestCombPosition, a[0], flag_arg(a[1]), flag_arg(a[2]))
        .release()
        .ptr();
}

PyObject* comb_position_record_of(BacktestSession& st, Args a) {
    BacktestCombSession session(st);
    // Builds the record from the details of the two legs, with the same argument positions as the
    // view above.
    return comb::comb_position_record(session, comb::kBacktestCombPosition, a[0], flag_arg(a[1]), flag_arg(a[2]))
        .release()
        .ptr();
}

using methods::arg;
using methods::method;
using methods::opt;

constexpr methods::Row kCombPositionViewRows[] = {
    {"get_comb_position",
     method<comb_position_of>,
     {arg("CombInstrumentID"), opt("best_price", true), opt("block", true)},
     "TraderBackTestApi.get_comb_position(self, CombInstrumentID: str, best_price: bool = True, block: bool = True) "
     "-> dict\n\n组合合约持仓记录; 非组合合约返回{}"},
    {"_get__comb_position",
     method<comb_position_record_of>,
     {arg("InstrumentID"), opt("best_price", true), opt("block", true)},
     "TraderBackTestApi._get__comb_position(self, InstrumentID: str, best_price: bool = True, block: bool = True) "
     "-> dict\n\n由两腿持仓明细生成组合合约持仓记录"},
};

}  // namespace

extern const methods::Table comb_position_view_methods{kCombPositionViewRows};

}  // namespace fxlink::backtest
