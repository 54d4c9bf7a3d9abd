#include "trader/combinations/comb_position.h"

#include "foundation/call_arguments.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/values.h"
#include "records/keys/codes.h"
#include "trader/combinations/comb_position_rule.h"
#include "trader/rates/frozen_positions.h"
#include "trader/rates/rate_queries.h"
#include "trader/session/session_log.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::combinations {
namespace {

// The live session's books, log, rate getters and frozen positions.
class LiveCombSession final : public SessionCombBooks<TraderSession> {
public:
    LiveCombSession(PyObject* self, TraderSession& st) : SessionCombBooks(st), self_(self) {}

    void log(const std::string& text) override { session_log(st_, text, true); }

    py::dict margin_rates(PyObject* id, bool block) override { return rates::symbol_margin_rates(self_, id, block); }
    py::dict commission_rates(PyObject* id, bool block) override {
        return rates::symbol_commission_rates(self_, id, block);
    }
    py::dict option_margin_rates(PyObject* id, PyObject* input_price, bool block) override {
        py::int_ underlying(0);
        return rates::option_margin_rates(self_, id, input_price, underlying.ptr(), keys::speculation_code, block);
    }
    py::dict option_commission_rates(PyObject* id, bool block) override {
        return rates::option_commission_rates(self_, id, block);
    }
    py::dict frozen_position(PyObject* id) override { return rates::frozen_position(st_, id); }

private:
    PyObject* self_;
};

bool flag(PyObject* value) { return value == nullptr || values::truthy(value); }

using Body = py::dict (*)(CombPositionSession&, const CombPositionForm&, PyObject*, bool, bool);

PyObject* call_comb_position(const char* name, Body body, PyObject* self, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
    return boundary::call([&]() -> PyObject* {
        static const char* const names[] = {"InstrumentID", "best_price", "block"};
        static const char* const view_names[] = {"CombInstrumentID", "best_price", "block"};
        const bool view = body == &comb_position_view;
        const arguments::Parameters params{name, view ? view_names : names, 3, 1, false};
        PyObject* bound[3] = {nullptr, nullptr, nullptr};
        if (!arguments::bind(params, args, nargsf, kwnames, bound)) return nullptr;
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        LiveCombSession session(self, *st);
        return body(session, kLiveCombPosition, bound[0], flag(bound[1]), flag(bound[2])).release().ptr();
    });
}

PyObject* trader_get_comb_position(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return call_comb_position("get_comb_position", &comb_position_view, self, args, nargsf, kwnames);
}

PyObject* trader_get_comb_position_record(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return call_comb_position("_get__comb_position", &comb_position_record, self, args, nargsf, kwnames);
}

using classes::fast;

PyMethodDef kCombPositionMethods[] = {
    {"get_comb_position", fast(trader_get_comb_position), METH_FASTCALL | METH_KEYWORDS,
     "get_comb_position(CombInstrumentID, best_price=True, block=True): the position record of a two-leg "
     "combination from its legs' position details; {} for an id that is no combination of the instrument table."},
    {"_get__comb_position", fast(trader_get_comb_position_record), METH_FASTCALL | METH_KEYWORDS,
     "_get__comb_position(InstrumentID, best_price=True, block=True): builds the combination's position record."},
};

}  // namespace

void install_comb_position(py::handle cls) {
    for (PyMethodDef& def : kCombPositionMethods) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::trader::combinations
