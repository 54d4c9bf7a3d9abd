// MdApi construction and lifecycle: arguments, broker environment, front
// selection, session state, directories, the API object, the workers; the
// thin API wrappers, Release, the connect watchdog and the exception thread.
#include "marketdata/session_lifecycle.h"

#include <pybind11/pybind11.h>

#include <array>
#include <string>

#include "foundation/error_boundary.h"
#include "foundation/argument_checks.h"
#include "foundation/call_arguments.h"
#include "foundation/class_registry.h"
#include "foundation/front_selection.h"
#include "foundation/host.h"
#include "foundation/instance_state.h"
#include "foundation/tables.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/worker_loop.h"
#include "marketdata/api_guard.h"
#include "marketdata/md_state.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::marketdata {
namespace {

constexpr double kConnectWatchSeconds = 30.0;

// Constructor parameters, in their positional order.
enum Arg {
    kBrokerID,
    kUserID,
    kPassword,
    kAppID,
    kAuthCode,
    kMdFrontAddr,
    kBacktest,
    kSubscribequeue,
    kQuoteQueue,
    kNotify,
    kUsingUdp,
    kMulticast,
    kLimits,
    kS,
    kFlowfile,
    kProductionMode,
    kArgCount
};

constexpr std::array<const char*, kArgCount> kArgNames = {
    "BrokerID",    "UserID", "Password",    "AppID",        "AuthCode",    "MdFrontAddr", "backtest", "Subscribequeue",
    "quote_queue", "Notify", "bIsUsingUdp", "bIsMulticast", "_FTDmaxsize", "s",           "flowfile", "ProductionMode"};

using Args = std::array<py::object, kArgCount>;

// Positional and keyword arguments into their slots; further keywords are
// accepted and ignored.
Args parse_args(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const arguments::Parameters params{"MdApi", kArgNames.data(), kArgCount, 3, true};
    PyObject* given[kArgCount];
    if (!arguments::bind(params, args, nargsf, kwnames, given)) throw py::error_already_set();
    Args out;
    for (int i = 0; i < kArgCount; ++i)
        if (given[i] != nullptr) out[i] = py::reinterpret_borrow<py::object>(given[i]);
    auto fill = [&out](int i, py::object value) {
        if (!out[i]) out[i] = std::move(value);
    };
    fill(kAppID, py::str(""));
    fill(kAuthCode, py::str(""));
    fill(kMdFrontAddr, py::str(""));
    fill(kBacktest, py::none());
    fill(kSubscribequeue, py::none());
    fill(kQuoteQueue, py::none());
    fill(kNotify, classes::default_arg("MdApi", "__init__.Notify"));
    fill(kUsingUdp, py::bool_(false));
    fill(kMulticast, py::bool_(false));
    fill(kLimits, classes::default_arg("MdApi", "__init__._FTDmaxsize"));
    fill(kS, py::str(""));
    fill(kFlowfile, py::str(""));
    fill(kProductionMode, py::bool_(true));
    return out;
}

bool non_empty(py::handle v, bool list) {
    if (list ? !PyList_Check(v.ptr()) : !PyUnicode_Check(v.ptr())) return false;
    return py::len(v) > 0;
}

// The candidates of front selection: the argument itself, or the built-in
// environment's list (a missing environment raises KeyError).
py::list front_candidates(py::handle addr, py::handle accounts, py::handle broker_arg) {
    if (non_empty(addr, true)) return py::reinterpret_borrow<py::list>(addr);
    if (non_empty(addr, false)) {
        py::list one;
        one.append(addr);
        return one;
    }
    py::object entry = py::reinterpret_borrow<py::object>(accounts)[broker_arg];
    return entry[py::str("MdFrontAddr")];
}

// The arguments' types, before anything is probed, created or started.
void check_arguments(const Args& a) {
    constexpr const char* fn = "MdApi";
    for (int text : {kUserID, kPassword, kAppID, kAuthCode}) arguments::require_text(a[text].ptr(), fn, kArgNames[text]);
    arguments::require_front_addresses(a[kMdFrontAddr].ptr(), fn, kArgNames[kMdFrontAddr]);
    arguments::require_notify(a[kNotify].ptr(), fn, kArgNames[kNotify]);
    arguments::require_channel_or_none(a[kSubscribequeue].ptr(), fn, kArgNames[kSubscribequeue],
                                       arguments::ChannelUse::read);
    arguments::require_channel_or_none(a[kQuoteQueue].ptr(), fn, kArgNames[kQuoteQueue], arguments::ChannelUse::put);
}

void construct(py::object self, Args& a) {
    Host& h = host();
    check_arguments(a);
    h.mdapi.attr("CThostFtdcMdSpi").attr("__init__")(self);

    // Broker environment.
    py::object accounts = h.module.attr("BrokerID_Account");
    py::object broker_arg = a[kBrokerID];
    py::object broker_id = broker_arg;
    if (PySequence_Contains(accounts.ptr(), broker_arg.ptr()) == 1) broker_id = accounts[broker_arg]["BrokerID"];
    if (PyErr_Occurred()) throw py::error_already_set();
    self.attr("_BrokerID") = broker_id;
    self.attr("_UserID") = a[kUserID];
    self.attr("_Password") = a[kPassword];
    if (!values::truthy(a[kAuthCode])) (void)py::object(accounts[broker_arg]["AuthCode"]);

    // Fronts, fastest first.
    self.attr("mdFrontAddr") = a[kMdFrontAddr];
    self.attr("brokerID") = broker_arg;
    py::list candidates = front_candidates(a[kMdFrontAddr], accounts, broker_arg);
    py::list pairs;
    try {
        pairs = fronts::select_fastest_front(candidates);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_RuntimeError)) print_line(stamps::short_form() + " -行情地址连接失败:" + " " + values::text_of(e.value()));
        throw;
    }
    py::list addresses;
    for (py::handle pair : pairs) addresses.append(pair[py::int_(0)]);
    self.attr("_MdFrontAddr") = addresses;
    py::float_ lat(py::reinterpret_borrow<py::object>(pairs[0])[py::int_(1)]);
    self.attr("lat") = lat;

    // Session state.
    auto* st = new MdState();
    if (state::attach(self.ptr(), st) < 0) throw py::error_already_set();
    st->front_latency_ms = lat.cast<double>();
    st->broker_id = broker_id;
    st->user_id = a[kUserID];
    st->password = a[kPassword];
    st->reasons = tables::make_disconnectedreason();
    st->quote_queue = a[kQuoteQueue];
    st->quote_put = st->quote_queue.is_none() ? py::object(py::none()) : py::object(st->quote_queue.attr("put"));
    st->subscribe_queue = a[kSubscribequeue];
    st->notify = a[kNotify];
    st->limits = a[kLimits];
    self.attr("_quote_queue") = st->quote_queue;
    self.attr("_Subscribequeue") = st->subscribe_queue;
    self.attr("_Notify") = st->notify;
    self.attr("_s") = a[kS];
    self.attr("_FTDmaxsize") = st->limits;
    st->flow_control = h.ThreadChan("maxsize"_a = 1, "maxlen"_a = st->limits);
    st->flow_control.attr("put")(1);
    st->response_acks = h.ThreadChan("maxlen"_a = st->limits);
    st->send_queue = h.ThreadChan();
    st->on_rsp_queue = h.ThreadChan();
    self.attr("_TimeFrequency") = st->flow_control;
    self.attr("_RoadOne") = st->response_acks;
    self.attr("_sendReqQryqueue") = st->send_queue;
    self.attr("_sendOnRspqueue") = st->on_rsp_queue;
    self.attr("_Quote") = st->quote;
    self.attr("_UnsubQuote") = st->unsubscribed;
    self.attr("_SubQuote") = st->requested;
    self.attr("threads") = py::list();
    st->exception_queue = h.ThreadChan();
    self.attr("_exception_queue") = st->exception_queue;
    self.attr("_ReqID") = st->req_id;
    self.attr("TradingDay") = py::str("");

    // Directories.
    std::string base;
    if (values::truthy(a[kFlowfile])) {
        base = values::text_of(a[kFlowfile]);
    } else {
        base = h.libs_dir;
        if (base.empty()) base = py::str(h.os.attr("getcwd")());
    }
    const std::string user = values::text_of(a[kUserID]), s = values::text_of(a[kS]);
    py::str logfile(base + "/logs/" + values::text_of(broker_arg) + "/" + user + "/Md/" + s);
    py::str flowdir(base + "/flows/" + values::text_of(broker_id) + "/" + user + "/FlowMd/" + s);
    h.os.attr("makedirs")(logfile, "exist_ok"_a = true);
    h.os.attr("makedirs")(flowdir, "exist_ok"_a = true);
    self.attr("_flowfile") = py::str(base);
    self.attr("_logfile") = logfile;
    self.attr("flowTrader") = flowdir;
    st->log_dir = logfile;

    // The API object.
    py::object factory = h.mdapi.attr("CThostFtdcMdApi").attr("CreateFtdcMdApi");
    py::object mode = a[kProductionMode];
    py::object api = (mode.ptr() == Py_True || mode.ptr() == Py_False)
                         ? factory(flowdir, a[kUsingUdp], a[kMulticast], mode)
                         : factory(flowdir, a[kUsingUdp], a[kMulticast]);
    self.attr("blsProductionMode") = mode;
    self.attr("CMdApi") = api;
    st->api = api;
    print_line("行情API版本:" + values::text_of(api.attr("GetApiVersion")()) + "\n");

    self.attr("_RegisterFront")();
    self.attr("_RegisterSpi")();
    self.attr("_Init")();

    // Workers, each started before the next is made.
    py::object work_thread = h.WorkThread;
    py::list threads = self.attr("threads");
    py::object watchdog =
        work_thread("target"_a = self.attr("init_notify"), "args"_a = py::tuple(), "kwargs"_a = py::dict(),
                    "exception_queue"_a = st->exception_queue, "name_prefix"_a = "MD_init_notify");
    self.attr("init_queue") = watchdog;
    watchdog.attr("start")();
    py::object reporter =
        work_thread("target"_a = self.attr("exception_thread_md"), "args"_a = py::tuple(), "kwargs"_a = py::dict());
    self.attr("exception") = reporter;
    reporter.attr("start")();
    py::object subscriber =
        work_thread("target"_a = self.attr("_SubscribeMarketData"), "args"_a = py::tuple(), "kwargs"_a = py::dict(),
                    "exception_queue"_a = st->exception_queue, "name_prefix"_a = "_SubscribeMarketData");
    self.attr("CheckSubscribeMarketData") = subscriber;
    threads.append(subscriber);
    subscriber.attr("start")();
    py::object sender =
        work_thread("target"_a = self.attr("_whilereq"), "args"_a = py::tuple(), "kwargs"_a = py::dict(),
                    "exception_queue"_a = st->exception_queue, "name_prefix"_a = "MD_whilereq");
    self.attr("sendreqqry") = sender;
    threads.append(sender);
    sender.attr("start")();
}

PyObject* md_init(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return boundary::call([&]() -> PyObject* {
        Args a = parse_args(args, nargsf, kwnames);
        construct(py::reinterpret_borrow<py::object>(self), a);
        Py_RETURN_NONE;
    });
}

PyObject* register_front(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        MdState& st = state_of(self);
        py::list addresses = py::reinterpret_borrow<py::object>(self).attr("_MdFrontAddr");
        for (py::handle addr : addresses) call_api_method(st, "RegisterFront", py::make_tuple(addr), "RegisterFront");
        Py_RETURN_NONE;
    });
}

PyObject* register_spi(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        call_api_method(state_of(self), "RegisterSpi", py::make_tuple(py::handle(self)), "RegisterSpi");
        Py_RETURN_NONE;
    });
}

PyObject* init_api(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        call_api_method(state_of(self), "Init", py::tuple(), "Init");
        Py_RETURN_NONE;
    });
}

// Join blocks until the library's thread ends, so it runs outside the API
// lock (Release must still be able to take it).
PyObject* join_api(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        MdState& st = state_of(self);
        if (!st.api_guard.call_blocking(st.api, "Join"))
            log_line(st, stamps::long_form() + " -行情接口已释放,请求未发送:Join\n", false);
        Py_RETURN_NONE;
    });
}

PyObject* release_api(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        MdState& st = state_of(self);
        st.api_guard.release(st.api);
        Py_RETURN_NONE;
    });
}

// The connect watchdog: its put into the full token channel succeeds only
// after OnFrontConnected emptied it.
PyObject* init_notify(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        MdState& st = state_of(self);
        py::object seconds = py::getattr(py::handle(self), "_connect_watch_seconds", py::float_(kConnectWatchSeconds));
        try {
            st.flow_control.attr("put")(1, "timeout"_a = seconds);
            Py_RETURN_NONE;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        std::string text = stamps::long_form() + " -行情连接超时,请检查网络\n";
        st.watchdog_text = text.substr(0, text.size() - 1);
        log_line(st, text, true);
        PyErr_SetString(PyExc_TimeoutError, text.c_str());
        return nullptr;
    });
}

// Writes each worker's error report to the daily log (the watchdog's own
// time-out excepted: it has logged its line already). Ends on the
// StopSentinel.
PyObject* exception_thread_md(PyObject* self, PyObject*) {
    return boundary::call([&]() -> PyObject* {
        MdState& st = state_of(self);
        return workers::run(st.exception_queue.ptr(), [&](PyObject* report) {
            std::string text = values::text_of(report);
            if (!st.watchdog_text.empty() && text.find(st.watchdog_text) != std::string::npos) {
                st.watchdog_text.clear();
                return;
            }
            if (!boundary::run([&] { log_line(st, stamps::long_form() + " -行情工作线程异常:\n" + text, false); }))
                PyErr_WriteUnraisable(self);
        });
    });
}

PyObject* log_json(PyObject*, PyObject*) { Py_RETURN_NONE; }

constexpr const char kInitDoc[] =
    "MdApi(BrokerID, UserID, Password, AppID='', AuthCode='', MdFrontAddr='', backtest=None,\n"
    "      Subscribequeue=None, quote_queue=None, Notify=<shared dict>, bIsUsingUdp=False, bIsMulticast=False,\n"
    "      _FTDmaxsize=<shared limits>, s='', flowfile='', ProductionMode=True)\n"
    "\n"
    "Construct and start a live market-data session; it logs in by itself after every connection and\n"
    "returns without waiting for it.\n"
    "\n"
    "BrokerID: the broker id, or the name of an entry of BrokerID_Account.\n"
    "UserID, Password: the account and its password (texts).\n"
    "AppID: accepted, not used (a text). AuthCode: not sent (a text); when empty, BrokerID must name an\n"
    "    entry of BrokerID_Account.\n"
    "MdFrontAddr: 'tcp://host:port' or a list of such texts; empty: the BrokerID_Account entry's list.\n"
    "Subscribequeue: channel of subscription commands {'Subscribe': ids} / {'UnSubscribe': ids}, shared\n"
    "    with the TraderApi session; the StopSentinel 'exception' ends its reader.\n"
    "quote_queue: channel that receives every new quote (a dict of CTP's depth-market-data fields);\n"
    "    give the same channel to TraderApi.\n"
    "Notify: dict of reply channels: 'ans_queue' receives True at every login.\n"
    "bIsUsingUdp, bIsMulticast: passed to the CTP factory.\n"
    "_FTDmaxsize: flow-control limits by request family (dict).\n"
    "flowfile, s: logs go to {flowfile}/logs/{BrokerID}/{UserID}/Md/{s}; an empty flowfile is the\n"
    "    module's directory.\n"
    "ProductionMode: passed to the CTP factory when it is True or False.\n"
    "backtest: accepted, no effect; unknown keywords are ignored.\n"
    "\n"
    "Arguments of the wrong type raise TypeError (a malformed front address ValueError) naming the\n"
    "argument; Release() ends the session's use of the CTP API.";

PyMethodDef init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(md_init)),
                        METH_FASTCALL | METH_KEYWORDS, kInitDoc};
PyMethodDef lifecycle_defs[] = {
    {"_RegisterFront", register_front, METH_NOARGS, "Register every front address, fastest first."},
    {"_RegisterSpi", register_spi, METH_NOARGS, "Register the session as the API's callback object."},
    {"_Init", init_api, METH_NOARGS, "Start the API: it connects on its own thread."},
    {"_Join", join_api, METH_NOARGS, "Wait for the API's thread to end."},
    {"Release", release_api, METH_NOARGS, "Release the API object; no request reaches it afterwards."},
    {"init_notify", init_notify, METH_NOARGS, "Connect watchdog: logs when no connection comes in time."},
    {"exception_thread_md", exception_thread_md, METH_NOARGS, "Write the workers' error reports to the log."},
    {"log_json", log_json, METH_NOARGS, nullptr},
};

// Flags and the request counter, backed by atomics.
PyObject* get_is_login(PyObject* self, void*) {
    return boundary::call([&]() -> PyObject* {
        MdState* st = state::of<MdState>(self);
        if (st == nullptr) return nullptr;
        return PyBool_FromLong(st->is_login.load());
    });
}
int set_is_login(PyObject* self, PyObject* value, void*) {
    return boundary::call_int([&]() -> int {
        MdState* st = state::of<MdState>(self);
        if (st == nullptr) return -1;
        int t = value == nullptr ? 0 : PyObject_IsTrue(value);
        if (t < 0) return -1;
        set_logged_in(*st, t == 1);
        return 0;
    });
}
PyObject* get_disconnected(PyObject* self, void*) {
    return boundary::call([&]() -> PyObject* {
        MdState* st = state::of<MdState>(self);
        if (st == nullptr) return nullptr;
        return PyBool_FromLong(st->disconnected.load());
    });
}
int set_disconnected(PyObject* self, PyObject* value, void*) {
    return boundary::call_int([&]() -> int {
        MdState* st = state::of<MdState>(self);
        if (st == nullptr) return -1;
        int t = value == nullptr ? 0 : PyObject_IsTrue(value);
        if (t < 0) return -1;
        st->disconnected.store(t == 1);
        return 0;
    });
}
PyObject* get_request_id(PyObject* self, void*) {
    return boundary::call([&]() -> PyObject* {
        MdState* st = state::of<MdState>(self);
        if (st == nullptr) return nullptr;
        return PyLong_FromLongLong(st->request_id.load());
    });
}
int set_request_id(PyObject* self, PyObject* value, void*) {
    return boundary::call_int([&]() -> int {
        MdState* st = state::of<MdState>(self);
        if (st == nullptr) return -1;
        if (value == nullptr) {
            PyErr_SetString(PyExc_AttributeError, "_nRequestID cannot be deleted");
            return -1;
        }
        long long n = PyLong_AsLongLong(value);
        if (n == -1 && PyErr_Occurred()) return -1;
        st->request_id.store(n);
        return 0;
    });
}

PyGetSetDef getsets[] = {
    {"_is_login", get_is_login, set_is_login, "The session is logged in.", nullptr},
    {"Disconnected", get_disconnected, set_disconnected, "An outage is under way (logged once).", nullptr},
    {"_nRequestID", get_request_id, set_request_id, "The last request number handed out.", nullptr},
};

}  // namespace

void install_session_lifecycle(py::handle cls) {
    classes::add_native_method(cls, &init_def);
    for (PyMethodDef& def : lifecycle_defs) classes::add_native_method(cls, &def);
    for (PyGetSetDef& def : getsets) classes::add_native_getset(cls, &def);
}

}  // namespace fxlink::marketdata
