/*
 * Serves position records and the account to Python and to other backtest code. position_of is the
 * cached path: it looks in st.Position under data_lock and, on a miss, has build_position make a
 * flat record from the instrument table and the rates, then stores it. build_position itself
 * stores nothing in Position.
 */
#include "backtest/position_views.h"

#include <cmath>
#include <string>

#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "backtest/rate_lookups.h"
#include "foundation/held_lock.h"
#include "foundation/shown_values.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/position_record.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// Bypasses the cache both ways: an existing record is neither returned nor replaced.
PyObject* new_position_of(BacktestSession& st, Args a) {
    return build_position(st, a[0], flag_arg(a[1])).release().ptr();
}

PyObject* position_view_of(BacktestSession& st, Args a) {
    return position_of(st, a[0], flag_arg(a[1])).release().ptr();
}

// A backtest has no broker to ask: the cached record, without waiting; a
// failure is logged and answered None.
PyObject* position_ctp_of(BacktestSession& st, Args a) {
    PyObject* id = a[0];
    try {
        return position_of(st, id, true).release().ptr();
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they still reach the
        // caller.
        if (!e.matches(PyExc_Exception)) throw;
    }
    session_log(st, stamps::long_form() + " -查询合约" + dailylog::shown(id) + "持仓超时,请检查网络\n");
    Py_RETURN_NONE;
}

// Hands out the session's own account object with a new reference, not a copy, so a caller's
// changes to it show in the session.
PyObject* account_of(BacktestSession& st, Args) { return st.AccountDict.inc_ref().ptr(); }

using methods::arg;
using methods::method;
using methods::opt;

constexpr methods::Row kPositionViewRows[] = {
    {"_get_position",
     method<new_position_of>,
     {arg("InstrumentID"), opt("block", true)},
     "TraderBackTestApi._get_position(self, InstrumentID: str, block: bool = True) -> dict\n\n"
     "新建合约持仓记录: 无持仓, 附保证金率与手续费率"},
    {"get_position",
     method<position_view_of>,
     {opt("InstrumentID", ""), opt("block", true), opt("_ctp", methods::none)},
     "TraderBackTestApi.get_position(self, InstrumentID: str = '', block: bool = True, _ctp=None) -> dict\n\n"
     "合约持仓记录; 合约为空时返回全部持仓"},
    {"get_position_ctp",
     method<position_ctp_of>,
     {opt("InstrumentID", "")},
     "TraderBackTestApi.get_position_ctp(self, InstrumentID: str = '') -> dict\n\n"
     "回测无柜台可查, 同get_position"},
    {"get_account", method<account_of>, {}, "TraderBackTestApi.get_account(self)\n\n资金账户"},
};

}  // namespace

py::dict build_position(BacktestSession& st, PyObject* id, bool block) {
    py::object own = py::reinterpret_borrow<py::object>(id);
    py::object leg2;
    if (records::is_combination_id(id)) {
        auto legs = records::combination_legs(id);
        // This ValueError is one of the two errors that BacktestPipeline::refresh_positions logs
        // and skips; another type would pass through it.
        if (!legs) {
            PyErr_Format(PyExc_ValueError, "组合合约%R不能拆分为两腿", id);
            throw py::error_already_set();
        }
        own = legs->first;  // leg 1 gives the exchange, the class and the rates
        leg2 = legs->second;
    }
    py::object entry = table_entry(st, own.ptr());
    py::object exchange = item(entry, keys::ExchangeID);
    py::object options_type = item(entry, keys::OptionsType);
    py::object strike = item(entry, keys::StrikePrice);

    // The block flag matters only on the option branch; the other rate lookups do not take it.
    const bool option = records::is_option_code(options_type.ptr());
    py::dict margin_rates, commission_rates;
    if (option) {
        // The backtest's option rates do not depend on the price.
        margin_rates = option_margin_rates(st, own.ptr(), block);
        commission_rates = option_commission_rates(st, own.ptr(), block);
    } else {
        // Replaces whatever strike the table holds, so a record that is not an option's carries
        // NaN.
        strike = py::float_(NAN);
        margin_rates = symbol_margin_rates(st, own.ptr());
        commission_rates = symbol_commission_rates(st, own.ptr());
    }
    if (leg2) {  // leg 2 must be known too
        // Both results are dropped. The calls are made for their errors, which end the build
        // before a record exists.
        symbol_margin_rates(st, leg2.ptr());
        symbol_commission_rates(st, leg2.ptr());
    }

    // For a combination of legs A and B, the record keeps the full combination id, while exchange,
    // class and strike were read from A.
    records::PositionIdentity identity{py::reinterpret_borrow<py::object>(id), exchange,
                                       py::reinterpret_borrow<py::object>(records::option_class(options_type.ptr())),
                                       strike};
    py::dict record = records::flat_position_record(identity, records::choose_margin_rates(margin_rates));
    records::merge_rates(record, commission_rates);
    return record;
}

py::object position_of(BacktestSession& st, PyObject* id, bool block) {
    // None or empty text returns the whole live book, not a copy, and without taking the lock.
    if (values::is_none_or_empty_text(id)) return st.Position;
    // Held across lookup, build and store, so two threads missing the same id cannot each build a
    // record and have one overwrite the other.
    locks::HeldLock lock(st.data_lock);
    PyObject* cached = PyDict_GetItemWithError(st.Position.ptr(), id);
    if (cached != nullptr) return py::reinterpret_borrow<py::object>(cached);
    // A null lookup means either an absent key or a failure such as an unhashable id; only the
    // first may go on to build.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::dict record = build_position(st, id, block);
    // Stored only once complete, so a failed build leaves Position unchanged. The caller receives
    // the same dict that is cached.
    if (PyDict_SetItem(st.Position.ptr(), id, record.ptr()) < 0) throw py::error_already_set();
    return record;
}

extern const methods::Table position_view_methods{kPositionViewRows};

}  // namespace fxlink::backtest
