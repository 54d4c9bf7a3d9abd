// MdApi construction and lifecycle: arguments, broker environment, front
// selection, session state, directories, the API object, the workers; the
// thin API wrappers, Release, the connect watchdog and the exception thread.
#include "marketdata/session_lifecycle.h"

#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <vector>

#include "foundation/argument_checks.h"
#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/instance_state.h"
#include "foundation/method_table.h"
#include "foundation/session_setup.h"
#include "foundation/tables.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/work_threads.h"
#include "foundation/worker_loop.h"
#include "foundation/worker_stop.h"
#include "marketdata/api_guard.h"
#include "marketdata/login_retry.h"
#include "marketdata/md_state.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::marketdata {
namespace {

// Fallback for the watchdog's wait: init_notify first looks for a `_connect_watch_seconds`
// attribute on the session and uses this value only when there is none.
constexpr double kConnectWatchSeconds = 30.0;

// Constructor parameters, in their positional order.
enum Arg {
    // The values are indexes into Args and kArgNames and must follow the order of the "__init__"
    // row in kSessionLifecycleRows. A parameter added in one of the three places has to be added
    // at the same position in the other two.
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
    // Stays last: its value, 16, is the number of parameters and sizes both arrays.
    kArgCount
};

// Indexed by Arg. The same spellings serve as the Python keywords in the method table and as the
// names in argument errors. An entry missing at the end would still compile and leave a null
// pointer in the last slot.
constexpr std::array<const char*, kArgCount> kArgNames = {
    "BrokerID",    "UserID", "Password",    "AppID",        "AuthCode",    "MdFrontAddr", "backtest", "Subscribequeue",
    "quote_queue", "Notify", "bIsUsingUdp", "bIsMulticast", "_FTDmaxsize", "s",           "flowfile", "ProductionMode"};

using Args = std::array<py::object, kArgCount>;

// The bound arguments (defaults filled in) in their slots.
Args arguments_of(methods::Args given) {
    // Each slot takes its own reference, so the arguments stay alive for the whole construction
    // whatever happens to the caller's array.
    Args out;
    for (int i = 0; i < kArgCount; ++i) out[i] = py::reinterpret_borrow<py::object>(given[i]);
    return out;
}

// The arguments' types, before anything is probed, created or started.
void check_arguments(const Args& a) {
    // BrokerID is not looked at here; setup::require_broker deals with it once it is known which
    // settings must come from the broker table.
    constexpr const char* fn = "MdApi";
    for (int text : {kUserID, kPassword, kAppID, kAuthCode})
        arguments::require_text(a[text].ptr(), fn, kArgNames[text]);
    arguments::require_front_addresses(a[kMdFrontAddr].ptr(), fn, kArgNames[kMdFrontAddr]);
    arguments::require_notify(a[kNotify].ptr(), fn, kArgNames[kNotify]);
    // The two channels are checked for opposite uses: the session reads commands from
    // Subscribequeue and puts quotes into quote_queue. None is accepted for both.
    arguments::require_channel_or_none(a[kSubscribequeue].ptr(), fn, kArgNames[kSubscribequeue],
                                       arguments::ChannelUse::read);
    arguments::require_channel_or_none(a[kQuoteQueue].ptr(), fn, kArgNames[kQuoteQueue], arguments::ChannelUse::put);
}

// Declared ahead to break a circle: the row below needs the hook, the hook calls end_session, and
// end_session needs the row.
PyObject* md_exit_hook(PyObject* self, methods::Args);

// One row serves both ends of the hook's life: construct_md_session registers it and end_session
// hands the same row to workers::end_after_release.
constexpr methods::Row kSessionLifecycleExitHook{
    "MdApi_exit", methods::method<md_exit_hook>, {}, "Ends the market-data session before the interpreter finalises."};

// The session's end, by the client's Release or at interpreter exit: the
// API is released and the workers end and are joined within a second (the
// calling thread excepted); what the client queued stays in its channels,
// what is left in the session's own is dropped.
void end_session(PyObject* self, MdState& st) {
    // Released first: a request a worker still makes is refused and logged.
    workers::end_after_release(
        self, kSessionLifecycleExitHook, [&] { st.api_guard.release(st.api); },
        [&] {
            // The flag is set before the wake-up, so a worker roused from its wait for the login
            // already finds the session ended and does not go back to waiting.
            st.ended.store(true);
            st.login_wait.wake();
            try {
                // The watchdog may be blocked on its put for up to 30 seconds by default, far
                // longer than the join below allows. Emptying the one-slot channel ends that wait
                // at once and lets init_notify return without a time-out report.
                if (workers::running(st.watchdog)) st.flow_control.attr("clear")();  // its put goes through
                // The reporter's loop does not look at st.ended, unlike those of the subscriber
                // and the sender, so only the sentinel ends it.
                if (workers::running(st.reporter)) st.exception_queue.attr("put")(py::handle(stop_sentinel()));
            } catch (py::error_already_set&) {
                // An error while waking the workers is dropped, so that the join and the emptying
                // of the channels below still take place.
                PyErr_Clear();
            }
            // Comes after the flag, the wake-up and the sentinel, since those are what make the
            // workers end; joined earlier, they would just use up the time allowed.
            workers::join_within({st.watchdog, st.reporter, st.subscriber, st.sender}, workers::kStopSeconds);
            workers::drop_left_items(st.sender, st.send_queue);
            workers::drop_left_items(st.sender, st.response_acks);
            workers::drop_left_items(st.reporter, st.exception_queue);
            workers::drop_left_items(py::object(), st.on_rsp_queue);  // read by nothing of the session's
        });
}

PyObject* md_exit_hook(PyObject* self, methods::Args) {
    return boundary::call([&]() -> PyObject* {
        end_session(self, state_of(self));
        Py_RETURN_NONE;
    });
}

// Works in phases: arguments, broker entry and front probe first, then state, directories, API
// object and workers. md_init takes an attached state as proof of an earlier construction, so
// whatever can refuse the arguments has to run before state::attach; after such an error __init__
// can be called again.
void construct_md_session(py::object self, Args& a) {
    Host& h = host();
    check_arguments(a);
    // The CTP callback base class is initialised explicitly because this __init__ takes the place
    // of its own. It has to be ready before _RegisterSpi passes self to the API as the callback
    // object.
    h.mdapi.attr("CThostFtdcMdSpi").attr("__init__")(self);

    // Broker environment.
    py::object accounts = h.module.attr("BrokerID_Account");
    py::object broker_arg = a[kBrokerID];
    // Collects the settings the caller left empty, which the broker table must then supply. With
    // AuthCode 'x' and MdFrontAddr '' it holds just "MdFrontAddr"; with both given it is empty and
    // BrokerID may be a plain broker id.
    std::vector<std::string> from_entry;
    if (!values::truthy(a[kAuthCode])) from_entry.emplace_back("AuthCode");
    if (py::len(a[kMdFrontAddr]) == 0) from_entry.emplace_back("MdFrontAddr");
    setup::require_broker("MdApi", accounts, broker_arg, from_entry);
    // broker_arg is what the caller passed, possibly the name of a table entry; broker_id is the
    // id resolved from it. Both are kept: the log path uses the first, the flow path the second.
    py::object broker_id = setup::broker_id_of(accounts, broker_arg);
    // The value is read and thrown away: the lookup is there to make an entry without an AuthCode
    // fail now, before any state or directory exists.
    if (!values::truthy(a[kAuthCode])) (void)py::object(accounts[broker_arg]["AuthCode"]);

    // Fronts, fastest first.
    py::list candidates = setup::front_candidates(a[kMdFrontAddr], accounts, broker_arg, "MdFrontAddr");
    py::list pairs = setup::fastest_fronts(candidates, "行情地址");
    py::list addresses;
    // Each pair is (address, latency). The addresses keep their order, which is the order
    // register_front uses, and the latency of the first pair becomes the session's.
    for (py::handle pair : pairs) addresses.append(pair[py::int_(0)]);
    py::float_ lat(py::reinterpret_borrow<py::object>(pairs[0])[py::int_(1)]);

    // Session state, in the order the session's attributes are made.
    auto* owned = new MdState();
    static_assert(state::detail::Traversable<MdState>, "the collector sees the session's cycles");
    if (state::attach(self.ptr(), owned) < 0) throw py::error_already_set();
    MdState& st = *owned;
    st.broker_id = broker_id;
    st.user_id = a[kUserID];
    st.password = a[kPassword];
    st.front_arg = a[kMdFrontAddr];
    st.broker_arg = broker_arg;
    st.fronts = addresses;
    st.latency = lat;
    st.latency_ms = lat.cast<double>();
    st.reasons = tables::make_disconnectedreason();
    st.quote_queue = a[kQuoteQueue];
    // The bound put is looked up once and kept; without a quote queue it is None, which users of
    // quote_put have to expect.
    st.quote_put = st.quote_queue.is_none() ? py::object(py::none()) : py::object(st.quote_queue.attr("put"));
    st.subscribe_queue = a[kSubscribequeue];
    st.notify = a[kNotify];
    st.session_tag = a[kS];
    st.limits = a[kLimits];
    // Room for one token, filled by the next line, so the channel starts out full. The connect
    // watchdog depends on that: on an empty channel its put would succeed at once and report a
    // connection that never came.
    st.flow_control = h.ThreadChan("maxsize"_a = 1, "maxlen"_a = st.limits);
    st.flow_control.attr("put")(1);
    st.response_acks = h.ThreadChan("maxlen"_a = st.limits);
    st.send_queue = h.ThreadChan();
    st.on_rsp_queue = h.ThreadChan();
    st.quote = py::dict();
    st.unsubscribed = py::set();
    st.requested = py::dict();
    st.threads = py::list();
    st.exception_queue = h.ThreadChan();
    // A plain new object() equals nothing but itself, so no request tuple in a channel can be
    // mistaken for it.
    st.login_wake =
        py::reinterpret_steal<py::object>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!st.login_wake) throw py::error_already_set();
    st.req_id = py::dict();
    st.trading_day = py::str("");

    // Directories.
    const std::string base = values::text_of(setup::base_directory(a[kFlowfile]));
    const std::string user = values::text_of(a[kUserID]), s = values::text_of(a[kS]);
    // With base "/data", BrokerID "demo" standing for id "1234", UserID "u1" and s "a", the logs
    // go to /data/logs/demo/u1/Md/a and the flow files to /data/flows/1234/u1/FlowMd/a. Sessions
    // that differ in nothing but s are kept apart by that last part.
    py::str logfile(base + "/logs/" + values::text_of(broker_arg) + "/" + user + "/Md/" + s);
    py::str flowdir(base + "/flows/" + values::text_of(broker_id) + "/" + user + "/FlowMd/" + s);
    setup::make_log_directory(logfile);
    // Has to exist before the factory below receives the path. exist_ok accepts the directory left
    // by an earlier run.
    h.os.attr("makedirs")(flowdir, "exist_ok"_a = true);  // the CTP library's own files
    st.base_dir = py::str(base);
    st.log_dir = logfile;
    st.flow_dir = flowdir;

    // The API object.
    py::object factory = h.mdapi.attr("CThostFtdcMdApi").attr("CreateFtdcMdApi");
    py::object mode = a[kProductionMode];
    // Compared by identity, so only the objects True and False are passed on. Any other value,
    // such as None or 1, selects the three-argument call and leaves the factory to its own
    // default.
    py::object api = (mode.ptr() == Py_True || mode.ptr() == Py_False)
                         ? factory(flowdir, a[kUsingUdp], a[kMulticast], mode)
                         : factory(flowdir, a[kUsingUdp], a[kMulticast]);
    st.production_mode = mode;
    st.api = api;
    print_line("行情API版本:" + values::text_of(api.attr("GetApiVersion")()) + "\n");

    // The order matters: Init starts the API's own connecting thread, so the fronts and the
    // callback object must be registered by then. All three are looked up on self, so a subclass
    // can override them.
    self.attr("_RegisterFront")();
    self.attr("_RegisterSpi")();
    self.attr("_Init")();

    // Workers, each started before the next is made.
    // Those named by a prefix report on the exception channel.
    auto worker = [&](const char* body, const char* prefix) {
        return workers::work_thread(self.ptr(), body, prefix != nullptr ? py::handle(st.exception_queue) : py::handle(),
                                    prefix);
    };
    py::list threads = st.threads;
    // Started after _Init. If the connection is already up by then, OnFrontConnected has emptied
    // the token channel and the watchdog's put succeeds straight away.
    st.watchdog = worker("init_notify", "MD_init_notify");
    st.watchdog.attr("start")();
    st.reporter = worker("exception_thread_md", nullptr);
    st.reporter.attr("start")();
    // Only the subscriber and the sender are also entered in st.threads. The watchdog and the
    // reporter are held in their own fields alone, and end_session reaches all four through the
    // fields.
    workers::start_listed(st.subscriber, worker("_SubscribeMarketData", "_SubscribeMarketData"), threads);
    workers::start_listed(st.sender, worker("_whilereq", "MD_whilereq"), threads);
    // Comes last, so a construction that failed on the way has registered no hook.
    workers::register_exit_hook(self.ptr(), kSessionLifecycleExitHook);
}

// Further keywords are accepted and dropped.
PyObject* md_init(PyObject* self, methods::Args given) {
    Args a = arguments_of(given);
    if (state::of<MdState>(self) != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "MdApi is already constructed");
        return nullptr;
    }
    // The state lookup above may leave a Python error set when it finds nothing; it must be gone
    // before further Python calls are made.
    PyErr_Clear();
    construct_md_session(py::reinterpret_borrow<py::object>(self), a);
    Py_RETURN_NONE;
}

void register_front(MdState& st, methods::Args) {
    // A reference of its own keeps the list alive during the calls, even if the field is replaced
    // meanwhile.
    py::object addresses = st.fronts;
    for (py::handle addr : addresses) call_api_method(st, "RegisterFront", py::make_tuple(addr), "RegisterFront");
}

void register_spi(PyObject* self, MdState& st, methods::Args) {
    call_api_method(st, "RegisterSpi", py::make_tuple(py::handle(self)), "RegisterSpi");
}

void init_api(MdState& st, methods::Args) { call_api_method(st, "Init", py::tuple(), "Init"); }

// Join blocks until the library's thread ends, so it runs outside the API
// lock (Release must still be able to take it).
void join_api(MdState& st, methods::Args) {
    // False means the API had already been released and Join was not called. The last argument of
    // log_line says whether the line is printed as well as logged; here it is only logged.
    if (!st.api_guard.call_blocking(st.api, "Join"))
        log_line(st, stamps::long_form() + " -行情接口已释放,请求未发送:Join\n", false);
}

void release_api(PyObject* self, MdState& st, methods::Args) { end_session(self, st); }

// The connect watchdog: its put into the full token channel succeeds only
// after OnFrontConnected emptied it.
PyObject* init_notify(PyObject* self, MdState& st, methods::Args) {
    // Read when the watchdog thread runs, which is during construction. Another value therefore
    // has to be on the class, or on the instance before __init__ is called.
    py::object seconds = py::getattr(py::handle(self), "_connect_watch_seconds", py::float_(kConnectWatchSeconds));
    try {
        st.flow_control.attr("put")(1, "timeout"_a = seconds);
        Py_RETURN_NONE;
    } catch (py::error_already_set& e) {
        // Any ordinary Exception from the put is treated as the time-out; others, such as
        // SystemExit, are passed on.
        if (!e.matches(PyExc_Exception)) throw;
    }
    std::string text = stamps::long_form() + " -行情连接超时,请检查网络\n";
    // Kept without its final newline, for exception_thread_md to search for in the incoming
    // report. It must be stored before this method returns its error, because that error is what
    // becomes the report.
    st.watchdog_text = text.substr(0, text.size() - 1);
    log_line(st, text, true);
    PyErr_SetString(PyExc_TimeoutError, text.c_str());
    return nullptr;
}

// Writes each worker's error report to the daily log (the watchdog's own
// time-out excepted: it has logged its line already). Ends on the
// StopSentinel.
PyObject* exception_thread_md(PyObject* self, MdState& st, methods::Args) {
    return workers::run(st.exception_queue.ptr(), [&](PyObject* report) {
        std::string text = values::text_of(report);
        // The check for an empty text is needed: find("") succeeds at position 0 of any string, so
        // without it every report would be swallowed. Clearing the text after a match limits the
        // exception to one report.
        if (!st.watchdog_text.empty() && text.find(st.watchdog_text) != std::string::npos) {
            st.watchdog_text.clear();
            return;
        }
        // A report that cannot be written goes to Python's unraisable hook instead of ending the
        // loop, so later reports still reach the log.
        if (!boundary::run([&] { log_line(st, stamps::long_form() + " -行情工作线程异常:\n" + text, false); }))
            PyErr_WriteUnraisable(self);
    });
}

void log_json(PyObject*, methods::Args) {}

constexpr const char kSessionLifecycleInitDoc[] =
    "MdApi(BrokerID, UserID, Password, AppID='', AuthCode='', MdFrontAddr='', backtest=None,\n"
    "      Subscribequeue=None, quote_queue=None, Notify=<shared dict>, bIsUsingUdp=False, bIsMulticast=False,\n"
    "      _FTDmaxsize=<shared limits>, s='', flowfile='', ProductionMode=True)\n"
    "\n"
    "Construct and start a live market-data session; it logs in by itself after every connection and\n"
    "returns without waiting for it.\n"
    "\n"
    "BrokerID: the broker id (a text), or the name of an entry of the broker table BrokerID_Account\n"
    "    (fxlink.BrokerID_Account, read at import from brokers.json beside the module).\n"
    "UserID, Password: the account and its password (texts).\n"
    "AppID: accepted, not used (a text).\n"
    "AuthCode: not sent (a text); when empty, BrokerID must name an entry of BrokerID_Account.\n"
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
    "Errors, raised before anything starts: KeyError naming BrokerID when it is not a text, or names no\n"
    "entry of BrokerID_Account while AuthCode or MdFrontAddr is empty; TypeError naming the argument for\n"
    "any other argument of the wrong type or a missing required one; ValueError for a malformed front\n"
    "address; RuntimeError when no front answers. Release() ends the session's use of the CTP API.";

using methods::arg;
using methods::opt;

// The entries of "__init__" must stand in the order of enum Arg, since arguments_of copies them by
// position. dropped_kwargs follows the 16 named ones and has no slot in Args.
constexpr methods::Row kSessionLifecycleRows[] = {
    {"__init__",
     methods::constructor<md_init>,
     {arg(kArgNames[kBrokerID]), arg(kArgNames[kUserID]), arg(kArgNames[kPassword]), opt(kArgNames[kAppID], ""),
      opt(kArgNames[kAuthCode], ""), opt(kArgNames[kMdFrontAddr], ""), opt(kArgNames[kBacktest], methods::none),
      opt(kArgNames[kSubscribequeue], methods::none), opt(kArgNames[kQuoteQueue], methods::none),
      opt(kArgNames[kNotify], methods::shared), opt(kArgNames[kUsingUdp], false), opt(kArgNames[kMulticast], false),
      opt(kArgNames[kLimits], methods::shared), opt(kArgNames[kS], ""), opt(kArgNames[kFlowfile], ""),
      opt(kArgNames[kProductionMode], true), methods::dropped_kwargs("kwargs")},
     kSessionLifecycleInitDoc},
    {"_RegisterFront", methods::method<register_front>, {}, "Register every front address, fastest first."},
    {"_RegisterSpi", methods::method<register_spi>, {}, "Register the session as the API's callback object."},
    {"_Init", methods::method<init_api>, {}, "Start the API: it connects on its own thread."},
    {"_Join", methods::method<join_api>, {}, "Wait for the API's thread to end."},
    {"Release",
     methods::method<release_api>,
     {},
     "Release the API object and end the workers; no request reaches it afterwards."},
    {"init_notify", methods::method<init_notify>, {}, "Connect watchdog: logs when no connection comes in time."},
    {"exception_thread_md", methods::method<exception_thread_md>, {}, "Write the workers' error reports to the log."},
    {"log_json", methods::method<log_json>, {}, nullptr},
};

}  // namespace

// A const at namespace scope has internal linkage by default; extern makes the table visible to
// the other files that include the header.
extern const methods::Table session_lifecycle_methods{kSessionLifecycleRows};

}  // namespace fxlink::marketdata
