/*
 * Carries one combination-action return through to the books, the position push and the waiting
 * request. For an accepted return, the leg rates are fetched without data_lock, the rework runs
 * under it, and the position is refreshed afterwards. The acknowledgement or the external log line
 * comes last. A failed rework is rolled back and logged, and ordinary Python errors in the rate
 * fetch or the refresh are logged too, so control still reaches that last step.
 */
#include "trader/returns/comb_action_returns.h"

#include <string>

#include "foundation/error_boundary.h"
#include "foundation/shown_values.h"
#include "foundation/values.h"
#include "records/combination_ids.h"
#include "records/instrument_kind.h"
#include "records/keys/calls.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/position_views.h"
#include "trader/rates/rate_queries.h"
#include "trader/responses/book_pushes.h"
#include "trader/responses/book_records.h"
#include "trader/returns/comb_action_ack.h"
#include "trader/returns/comb_rework.h"
#include "trader/returns/combine_rework.h"
#include "trader/returns/uncombine_rework.h"
#include "trader/session/request_builder.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

using responses::log_line;

// The text of a failure caught where the handling goes on after it.
std::string failure_text(py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on. The bare
    // throw needs an exception being handled, so call this only from inside a catch block.
    if (!e.matches(PyExc_Exception)) throw;
    return boundary::error_text(e);
}

// Fills the rate cache of the future legs named by the combination id, by
// blocking queries. Rates that cannot be had are left to the defaults.
void fetch_leg_rates(PyObject* self, TraderSession& st, const py::object& combination) {
    try {
        for (const py::object& leg : records::leg_list(combination.ptr())) {
            PyObject* record = find_instrument(st, leg.ptr());
            // An option leg needs no fetch, because leg_rates takes its rates from the position
            // detail. An id that names no instrument is skipped as well.
            if (record == nullptr || records::is_option(record)) continue;
            rates::symbol_margin_rates(self, leg.ptr(), true);
        }
    } catch (py::error_already_set& e) {
        log_line(st, " -申请组合回报:组合腿保证金率查询失败," + failure_text(e) + "\n", true);
    }
}

void rework(PyObject* self, TraderSession& st, PyObject* rsp, bool combining) {
    // The lock is declared outside the try, so it is still held in the handlers and during the
    // roll-back; other threads cannot read the books in between.
    DataLock lock(st);
    CombRework w{self, st, rsp, positions::profit_rule_for(return_field(rsp, keys::ExchangeID).ptr()), {0, 0}, {}};
    std::string reason;
    try {
        const long long volume = whole_field(rsp, keys::Volume, "申请组合回报的Volume");
        // Each leg has to cover the whole volume, not a share of it: an action of 3 lots starts
        // with 3 for the first leg and 3 for the second.
        w.remaining[0] = w.remaining[1] = volume;
        if (combining)
            combine(w);
        else
            uncombine(w);
        return;
    } catch (const ReworkRefusal& e) {
        // ReworkRefusal and error_already_set both derive from std::exception, so their handlers
        // must stay ahead of the general one.
        reason = e.what();
    } catch (py::error_already_set& e) {
        // An interrupt or exit is not turned into a log line, but the books are still put back
        // before it travels on.
        if (!e.matches(PyExc_Exception)) {
            w.undo.roll_back();
            throw;
        }
        reason = "错误信息:" + boundary::error_text(e);
    } catch (const std::exception& e) {
        reason = std::string("错误信息:") + e.what();
    }
    w.undo.roll_back();
    log_line(st, " -申请组合回报未改动持仓明细," + reason + ",回报:" + dailylog::shown(rsp) + "\n", true);
}

// Re-query, SaveTrigger, rebuilt position record and its push.
void after_rework(PyObject* self, TraderSession& st, const py::object& combination, bool may_block) {
    py::dict kw;
    kw[py::handle(keys::InstrumentID)] = combination;
    kw[py::handle(keys::no_back)] = py::handle(Py_True);
    // The query is sent without waiting for its answer; the record pushed below comes from the
    // local rebuild.
    kw[py::handle(keys::wait_return)] = py::handle(Py_False);
    send_request(st, keys::ReqQryInvestorPosition, kw.ptr());
    st.save_data_queue.attr("put_nowait")(py::handle(keys::trade));
    positions::rebuild_positions(self, st, combination.ptr(), may_block);
    py::object record = positions::locked_entry(st, st.Position, combination.ptr());
    if (!record) return;  // not buildable: the rebuild logged it
    py::dict payload;
    payload[combination] = record;
    responses::push(st, keys::pos, payload.ptr());
}

// Only the exact codes are tested: a Direction other than "0" is shown as short, and a
// CombDirection other than "1" as a combine.
std::string external_line(PyObject* rsp) {
    auto text = [rsp](PyObject* key) { return values::text_of(return_field(rsp, key)); };
    return " -监测到外部申请组合,合约:" + text(keys::InstrumentID) +
           ", 方向:" + (values::is_text(return_field(rsp, keys::Direction), "0") ? "多" : "空") +
           ", 数量:" + text(keys::Volume) +
           ", 执行:" + (values::is_text(return_field(rsp, keys::CombDirection), "1") ? "拆分" : "合并") +
           ", 状态:" + text(keys::StatusMsg) + "\n";
}

}  // namespace

void on_comb_action_return(PyObject* self, TraderSession& st, const OrderSideRecord& r) {
    PyObject* rsp = r.rsp;
    if (!has_fields(rsp)) return;
    py::object status = return_field(rsp, keys::ActionStatus);
    // A rejected return changes no book, but it still goes on to the last step, since its request
    // has to be released too.
    const bool accepted = values::equals(status, keys::accepted_action);
    if (!accepted && !values::equals(status, keys::rejected_action)) return;
    {
        DataLock lock(st);
        log_line(st, " -OnRtnCombAction申请组合," + dailylog::shown(rsp) + "\n", false);
    }

    if (accepted) {
        // Read once, so that the rate fetch and the later rebuild follow the same decision even if
        // the count changes meanwhile.
        const bool may_block = st.comb_actions_waiting.load() == 0;
        py::object combination = return_field(rsp, keys::InstrumentID);
        py::object direction = return_field(rsp, keys::CombDirection);
        const bool combining = values::is_text(direction, "0");
        // Any other CombDirection skips the rework, yet the position is still queried again and
        // rebuilt.
        if (combining || values::is_text(direction, "1")) {
            if (may_block) fetch_leg_rates(self, st, combination);
            rework(self, st, rsp, combining);
        }
        // What follows the rework must not keep the acknowledgement from its
        // caller, who would otherwise see an accepted action fail.
        try {
            after_rework(self, st, combination, may_block);
        } catch (py::error_already_set& e) {
            log_line(st, " -申请组合回报:持仓更新或推送失败," + failure_text(e) + "\n", true);
        }
    }

    // Both numbers must match; a return that shares only one of them with this session is treated
    // as external.
    const bool local = values::equals(return_field(rsp, keys::FrontID), st.FrontID) &&
                       values::equals(return_field(rsp, keys::SessionID), st.SessionID);
    if (local) {
        acknowledge_local_action(st, r, accepted);
        return;
    }
    DataLock lock(st);
    log_line(st, external_line(rsp), true);
}

}  // namespace fxlink::trader::returns
