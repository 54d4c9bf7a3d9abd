// Before the first login the records wait, in arrival order, and are applied
// once the session is logged in; after a disconnection the record in hand
// and those behind it wait for the next login in the same way. The
// StopSentinel ends the thread at once, also while records wait (they stay
// unhandled), and so does the session's shutdown.
//
// A malformed record never ends the session: it is logged and dropped, and
// the next one is taken. Faults of the thread itself (its channel) end it,
// and its WorkThread reports them to the fatal-error shutdown.
#include "trader/returns/order_return_processor.h"

#include <exception>
#include <string>

#include "foundation/error_boundary.h"
#include "records/keys/calls.h"
#include "trader/returns/comb_action_returns.h"
#include "trader/returns/order_refusals.h"
#include "trader/returns/order_returns.h"
#include "trader/returns/order_side_record.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

using Handler = void (*)(PyObject* self, TraderSession& st, const OrderSideRecord& r);

template <void (*Apply)(TraderSession&, const OrderSideRecord&)>
void without_self(PyObject*, TraderSession& st, const OrderSideRecord& r) {
    Apply(st, r);
}

void drop(PyObject*, TraderSession&, const OrderSideRecord&) {}

// Callback names in the order they are compared; a record of any other name
// is dropped. OnRtnInstrumentStatus is never forwarded by its callback.
struct Route {
    PyObject* const* name;
    Handler handler;
};

const Route kRoutes[] = {
    {&keys::OnRspOrderInsert, without_self<on_refused_insert>},
    {&keys::OnRspOrderAction, without_self<on_refused_cancel>},
    {&keys::OnErrRtnOrderInsert, without_self<on_insert_error_return>},
    {&keys::OnErrRtnOrderAction, without_self<on_cancel_error_return>},
    {&keys::OnErrRtnCombActionInsert, without_self<on_comb_action_error_return>},
    {&keys::OnRtnInstrumentStatus, drop},
    {&keys::OnRtnCombAction, on_comb_action_return},
    {&keys::OnRtnOrder, without_self<on_order_return>},
};

void apply(PyObject* self, TraderSession& st, PyObject* item) {
    const OrderSideRecord r = read_record(item);
    for (const Route& route : kRoutes) {
        if (same_name(r.name, *route.name)) {
            route.handler(self, st, r);
            return;
        }
    }
}

// One record, completely; what its content makes fail is logged and the
// record dropped.
void handle(PyObject* self, TraderSession& st, PyObject* item) {
    std::string reason;
    try {
        apply(self, st, item);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        reason = "错误信息:" + boundary::error_text(e);
    } catch (const std::exception& e) {
        reason = std::string("错误信息:") + e.what();
    }
    log_dropped(st, item, reason);
}

PyObject* check_on_rtn_order(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        TraderSession* st = session_of(self);
        if (st == nullptr) return nullptr;
        return serve_order_returns(
            *st, [st] { return st->shut_down.load(); }, [self, st](PyObject* item) { handle(self, *st, item); });
    });
}

constexpr methods::Row kOrderReturnProcessorRows[] = {
    {"_checkOnRtnOrder", methods::method<check_on_rtn_order>, {}, kCheckOnRtnOrderDoc},
};

}  // namespace

const char kCheckOnRtnOrderDoc[] =
    "回报队列,接收所有回报,并对业务数据做相应计算\n"
    "循环中不能有耗时运算不能阻塞,否则影响其他回报进来";

extern const methods::Table order_return_processor_methods{kOrderReturnProcessorRows};

}  // namespace fxlink::trader::returns
