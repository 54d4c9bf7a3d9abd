#include "backtest/comb_position_view.h"

#include "backtest/frozen_funds.h"
#include "backtest/method_calls.h"
#include "backtest/rate_lookups.h"
#include "foundation/class_registry.h"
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
    py::dict option_margin_rates(PyObject* id, PyObject*, bool block) override {
        return backtest::option_margin_rates(st_, id, block);
    }
    py::dict option_commission_rates(PyObject* id, bool block) override {
        return backtest::option_commission_rates(st_, id, block);
    }
    py::dict frozen_position(PyObject* id) override { return backtest::frozen_position(st_, id); }
};

constexpr const char* kViewNames[] = {"CombInstrumentID", "best_price", "block"};
constexpr const char* kRecordNames[] = {"InstrumentID", "best_price", "block"};

using Body = py::dict (*)(comb::CombPositionSession&, const comb::CombPositionForm&, PyObject*, bool, bool);

// Binds the call to `params` and runs `body` over the session's books;
// best_price and block default to true.
PyObject* call(const Parameters& params, Body body, PyObject* self, PyObject* const* args, size_t nargsf,
               PyObject* kwnames) {
    return bound_method<3>(self, params, args, nargsf, kwnames, [body](BacktestSession& st, PyObject** a) {
        BacktestCombSession session(st);
        return body(session, comb::kBacktestCombPosition, a[0], flag_arg(a[1], true), flag_arg(a[2], true))
            .release()
            .ptr();
    });
}

PyObject* get_comb_position(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const Parameters params{"get_comb_position", kViewNames, 3, 1, false};
    return call(params, &comb::comb_position_view, self, args, nargsf, kwnames);
}

PyObject* get_comb_position_record(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const Parameters params{"_get__comb_position", kRecordNames, 3, 1, false};
    return call(params, &comb::comb_position_record, self, args, nargsf, kwnames);
}

PyMethodDef kCombPositionViewMethods[] = {
    {"get_comb_position", fast(get_comb_position), kFastFlags,
     "TraderBackTestApi.get_comb_position(self, CombInstrumentID: str, best_price: bool = True, block: bool = True) "
     "-> dict\n\n组合合约持仓记录; 非组合合约返回{}"},
    {"_get__comb_position", fast(get_comb_position_record), kFastFlags,
     "TraderBackTestApi._get__comb_position(self, InstrumentID: str, best_price: bool = True, block: bool = True) "
     "-> dict\n\n由两腿持仓明细生成组合合约持仓记录"},
};

}  // namespace

void install_comb_position_view(py::handle cls) {
    for (PyMethodDef& def : kCombPositionViewMethods) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::backtest
