// Callbacks that carry nothing the session uses: a trading notice, a quote
// action's error, product-group margins and the maximum order volume are
// printed; exercise returns, bulletins, instrument status changes and
// exchange margin rates are accepted without effect. Also ReqExecOrderInsert,
// which sends nothing.
#include "trader/session/informational_callbacks.h"

#include <pybind11/pybind11.h>

#include "foundation/class_registry.h"
#include "foundation/host.h"
#include "trader/session/callback_failure.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

// Runs `body` with the callback's arguments; a wrong number of arguments or
// anything the body raises is logged, never raised into CTP's thread.
template <Py_ssize_t Arity, class Body>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, const char* name, Body body) {
    run_callback_step(self, name, [&] {
        if (nargs != Arity) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", name, Arity, nargs);
            throw py::error_already_set();
        }
        body(args);
    });
    Py_RETURN_NONE;
}

py::handle arg(PyObject* const* args, int i) { return py::handle(args[i]); }

PyObject* on_rtn_trading_notice(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return guarded<1>(self, args, nargs, "OnRtnTradingNotice", [](PyObject* const* a) {
        py::handle notice = arg(a, 0);
        host().print("发送时间:", notice.attr("SendTime"), "消息正文:", notice.attr("FieldContent"));
    });
}

PyObject* on_err_rtn_quote_action(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return guarded<2>(self, args, nargs, "OnErrRtnQuoteAction",
                      [](PyObject* const* a) { host().print(arg(a, 1).attr("ErrorMsg")); });
}

// Every attribute whose name does not start with "_", in name order.
PyObject* on_rsp_qry_investor_product_group_margin(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return guarded<4>(self, args, nargs, "OnRspQryInvestorProductGroupMargin", [](PyObject* const* a) {
        py::handle margin = arg(a, 0);
        py::dict shown;
        if (!margin.is_none()) {
            py::list names = py::reinterpret_steal<py::list>(PyObject_Dir(margin.ptr()));
            if (!names) throw py::error_already_set();
            names.attr("sort")();
            for (py::handle name : names) {
                py::str text = py::reinterpret_borrow<py::str>(name);
                if (text.attr("startswith")("_").cast<bool>()) continue;
                shown[name] = margin.attr(name);
            }
        }
        host().print(shown);
    });
}

PyObject* on_rsp_qry_max_order_volume(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return guarded<4>(self, args, nargs, "OnRspQryMaxOrderVolume", [](PyObject* const* a) {
        py::handle volume = arg(a, 0);
        host().print("合约代码", volume.attr("InstrumentID"), "最大允许报单数量", volume.attr("MaxVolume"));
    });
}

PyObject* no_effect(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

PyObject* req_exec_order_insert(PyObject*, PyObject*) { Py_RETURN_NONE; }

#define FX_FAST(fn) classes::fast(fn)

PyMethodDef g_informational_callbacks_defs[] = {
    {"OnRtnTradingNotice", FX_FAST(on_rtn_trading_notice), METH_FASTCALL, nullptr},
    {"OnErrRtnQuoteAction", FX_FAST(on_err_rtn_quote_action), METH_FASTCALL, nullptr},
    {"OnRspQryInvestorProductGroupMargin", FX_FAST(on_rsp_qry_investor_product_group_margin), METH_FASTCALL, nullptr},
    {"OnRspQryExchangeMarginRate", FX_FAST(no_effect), METH_FASTCALL, nullptr},
    {"OnRtnExecOrder", FX_FAST(no_effect), METH_FASTCALL, nullptr},
    {"OnRtnBulletin", FX_FAST(no_effect), METH_FASTCALL, nullptr},
    {"OnRtnInstrumentStatus", FX_FAST(no_effect), METH_FASTCALL, nullptr},
    {"OnRspQryMaxOrderVolume", FX_FAST(on_rsp_qry_max_order_volume), METH_FASTCALL, nullptr},
    {"ReqExecOrderInsert", req_exec_order_insert, METH_NOARGS, "Exercise of options: sends nothing."},
};

#undef FX_FAST

}  // namespace

void install_informational_callbacks(py::handle cls) {
    for (PyMethodDef& def : g_informational_callbacks_defs) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::trader
