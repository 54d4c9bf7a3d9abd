/*
 * Connects the shared combination position rule to a live trading session. Each call builds a
 * short-lived adapter that passes the rule's requests for logging, rates and frozen positions on
 * to the session, and then runs one rule function with the live form. Both Python methods go
 * through the same helper and differ in the function they hand it: one checks the id and prepares
 * the legs first, the other goes straight to building the record.
 */
#include "trader/combinations/comb_position.h"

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
        // The rule supplies neither an underlying nor a hedge code, so 0 and the speculation code
        // are passed here for every option combination.
        py::int_ underlying(0);
        return rates::option_margin_rates(self_, id, input_price, underlying.ptr(), keys::speculation_code, block);
    }
    py::dict option_commission_rates(PyObject* id, bool block) override {
        return rates::option_commission_rates(self_, id, block);
    }
    py::dict frozen_position(PyObject* id) override { return rates::frozen_position(st_, id); }

private:
    // Borrowed: the adapter lives on the stack of one call and must not outlast it, since it holds
    // no reference of its own.
    PyObject* self_;
};

// An argument slot left null counts as true, which agrees with the defaults in the rows below.
bool flag(PyObject* value) { return value == nullptr || values::truthy(value); }

using Body = py::dict (*)(CombPositionSession&, const CombPositionForm&, PyObject*, bool, bool);

// The arguments come in the order of the rows: id, best_price, block. The record's reference is
// released to the caller, who then owns it.
PyObject* call_comb_position(Body body, PyObject* self, TraderSession& st, methods::Args a) {
    LiveCombSession session(self, st);
    return body(session, kLiveCombPosition, a[0], flag(a[1]), flag(a[2])).release().ptr();
}

PyObject* trader_get_comb_position(PyObject* self, TraderSession& st, methods::Args a) {
    return call_comb_position(&comb_position_view, self, st, a);
}

PyObject* trader_get_comb_position_record(PyObject* self, TraderSession& st, methods::Args a) {
    return call_comb_position(&comb_position_record, self, st, a);
}

using methods::arg;
using methods::opt;

constexpr methods::Row kCombPositionRows[] = {
    {"get_comb_position",
     methods::method<trader_get_comb_position>,
     {arg("CombInstrumentID"), opt("best_price", true), opt("block", true)},
     "get_comb_position(CombInstrumentID, best_price=True, block=True): the position record of a two-leg "
     "combination from its legs' position details; {} for an id that is no combination of the instrument table."},
    {"_get__comb_position",
     methods::method<trader_get_comb_position_record>,
     {arg("InstrumentID"), opt("best_price", true), opt("block", true)},
     "_get__comb_position(InstrumentID, best_price=True, block=True): builds the combination's position record."},
};

}  // namespace

extern const methods::Table comb_position_methods{kCombPositionRows};

}  // namespace fxlink::trader::combinations
