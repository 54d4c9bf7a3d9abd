/*
 * Builds the backtest's market-data session as a Python instance and passes data on to the
 * client's channels. The constructor attaches a small native state that holds Notify, sets the
 * instance attributes from its arguments, settles a base folder, creates two directories under it
 * and, as its last step, puts True on ans_queue. ReqBack sends through the same routing and the
 * same state, so it needs an instance whose constructor has run.
 */
#include "backtest/md_session.h"

#include <string>

#include "foundation/host.h"
#include "foundation/instance_state.h"
#include "foundation/method_table.h"
#include "foundation/tables.h"
#include "foundation/values.h"
#include "records/keys/instruments.h"
#include "records/keys/session.h"
#include "records/notify_routing.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::backtest {
namespace {

// What ReqBack reads; the session's attributes are the instance's own.
struct MdBacktestState {
    static constexpr const char* kCapsuleName = "fxlink.backtest.MdBacktestState";
    // A reference of its own to the Notify argument: rebinding `_Notify` on the instance later
    // does not change where ReqBack puts its data.
    py::object notify;
};

// The constructor's parameters, by their place in its row.
enum class MdArgument {
    // The order must match the parameters of the `__init__` row in kMdSessionRows, since given()
    // uses the value as an index: kNotify is 3 and reads a[3], the fourth parameter after self.
    kBacktest,
    kSubscribequeue,
    kQuoteQueue,
    kNotify,
    kUdp,
    kMulticast,
    kLimits,
    kS,
    kFlowfile,
    kMode
};

// Returns a counted reference, so the value may be kept after the argument array is gone.
py::object given(methods::Args a, MdArgument i) { return py::reinterpret_borrow<py::object>(a[static_cast<int>(i)]); }

// Puts `data` itself (no copy) on rtn_queue (rtn true) or ans_queue (rtn
// false) when Notify holds it; drops it otherwise.
void route_to_client(MdBacktestState& st, PyObject* data, PyObject* rtn) {
    // Python truth decides, so rtn may be any object: 1 selects rtn_queue, while 0 or None selects
    // ans_queue.
    const bool push = values::truthy(rtn);
    py::object channel = records::notify_channel(st.notify, push ? keys::rtn_queue : keys::ans_queue);
    if (!channel) return;
    py::object result = py::reinterpret_steal<py::object>(PyObject_CallMethodOneArg(channel.ptr(), keys::put, data));
    // An error raised by the channel's `put` goes on to the caller; only a channel absent from
    // Notify is passed over silently.
    if (!result) throw py::error_already_set();
}

void construct_md_session(PyObject* self_ptr, methods::Args a) {
    Host& h = host();
    py::handle self(self_ptr);
    // The native constructor stands in for a Python `__init__`, so the base class's own has to be
    // called explicitly, before anything is set on the instance.
    h.mdapi.attr("CThostFtdcMdSpi").attr("__init__")(self);

    py::object limits = given(a, MdArgument::kLimits);
    py::object notify = given(a, MdArgument::kNotify);
    auto* st = new MdBacktestState{notify};
    if (state::attach(self_ptr, st) < 0) throw py::error_already_set();

    self.attr("_BrokerID") = py::str("");
    self.attr("csvfiles") = py::dict();
    self.attr("submap") = py::dict();
    // The login fields exist for code that reads them but stay empty, as there is no front to log
    // in to.
    for (const char* name : {"_UserID", "_Password", "_AppID", "_AuthCode", "_MdFrontAddr"})
        self.attr(name) = py::str("");
    // Read from the engine by attribute, so a `backtest` argument without quote_dfs, None
    // included, ends the construction here with AttributeError.
    self.attr("quote_dfs") = given(a, MdArgument::kBacktest).attr("quote_dfs");
    self.attr("_nRequestID") = py::int_(0);
    self.attr("_quote_queue") = given(a, MdArgument::kQuoteQueue);
    self.attr("_Subscribequeue") = given(a, MdArgument::kSubscribequeue);
    self.attr("_Notify") = notify;
    self.attr("_s") = given(a, MdArgument::kS);
    self.attr("_FTDmaxsize") = limits;
    self.attr("_subsymbols") = py::set();
    py::object token = h.ThreadChan("maxsize"_a = 1, "maxlen"_a = limits);
    // The channel has room for one item and starts with it in place, so the first take finds
    // something.
    token.attr("put")(1);
    self.attr("_TimeFrequency") = token;
    self.attr("_RoadOne") = h.ThreadChan("maxlen"_a = limits);
    self.attr("_sendReqQryqueue") = h.ThreadChan();
    self.attr("_sendOnRspqueue") = h.ThreadChan();
    self.attr("_is_login") = py::bool_(false);
    self.attr("_Quote") = py::dict();
    self.attr("_UnsubQuote") = py::set();
    self.attr("threads") = py::list();
    self.attr("_exception_queue") = h.ThreadChan();
    self.attr("_ReqID") = py::dict();
    self.attr("Disconnected") = py::bool_(false);
    self.attr("_nReason") = tables::make_disconnectedreason();

    py::object flowfile = given(a, MdArgument::kFlowfile);
    py::object base;
    // Only a non-empty str counts as a folder. Anything else, a pathlib.Path included, is ignored
    // in favour of the module's directory, or of the working directory when that is unknown.
    if (PyUnicode_Check(flowfile.ptr()) && values::truthy(flowfile))
        base = flowfile;
    else if (!h.libs_dir.empty())
        base = py::str(h.libs_dir);
    else
        base = h.os.attr("getcwd")();
    self.attr("_flowfile") = base;
    const std::string root = values::text_of(base), s = values::text_of(self.attr("_s"));
    // The text keeps its repeated slashes, which the file system reads as one: a base of /tmp/bt
    // with s 'a' stores /tmp/bt/logs///Md/a and creates /tmp/bt/logs/Md/a. Comparing `_logfile`
    // with a normalised path as text would therefore fail.
    py::str logfile(root + "/logs///Md/" + s);
    py::str flowdir(root + "/flows///FlowMd/" + s);
    self.attr("_logfile") = logfile;
    self.attr("flowTrader") = flowdir;
    // exist_ok lets sessions share a folder or run again in it; any other failure leaves the
    // constructor before the client is told it is ready.
    h.os.attr("makedirs")(logfile, "exist_ok"_a = true);
    h.os.attr("makedirs")(flowdir, "exist_ok"_a = true);
    self.attr("blsProductionMode") = given(a, MdArgument::kMode);

    // Kept last, so that a client woken by it finds the attributes and folders in place. Without
    // an ans_queue in Notify the notice is dropped and construction still succeeds.
    route_to_client(*st, Py_True, Py_False);  // the LoginNotice
}

PyObject* md_init(PyObject* self, methods::Args a) {
    construct_md_session(self, a);
    Py_RETURN_NONE;
}

// Returns None whether the data was put or dropped, so the caller cannot tell the two apart.
PyObject* MdSessionReqBack(MdBacktestState& st, methods::Args a) {
    route_to_client(st, a[0], a[1]);
    Py_RETURN_NONE;
}

// Has nothing to wait for, since the session starts no thread.
PyObject* md_join(PyObject*, methods::Args) { Py_RETURN_NONE; }

constexpr const char kMdSessionInitDoc[] =
    "MdBackTestApi(backtest, Subscribequeue=None, quote_queue=None, Notify=<shared dict>, bIsUsingUdp=False,\n"
    "              bIsMulticast=False, _FTDmaxsize=<shared limits>, s='', flowfile='', ProductionMode=True)\n"
    "\n"
    "Construct the backtest stand-in of MdApi: it connects to nothing, starts no thread and only puts True\n"
    "on Notify['ans_queue'].\n"
    "\n"
    "backtest: the engine (orvane.backtest.BackTest), the first argument: MdBackTestApi(engine, ...) or\n"
    "    MdBackTestApi(backtest=engine, ...).\n"
    "Subscribequeue, quote_queue: kept, never read or written (TraderBackTestApi replays the quotes).\n"
    "Notify: dict of reply channels: 'ans_queue' receives True at once.\n"
    "_FTDmaxsize: flow-control limits by request family (dict).\n"
    "flowfile, s: the folders {flowfile}/logs/Md/{s} and {flowfile}/flows/FlowMd/{s} are created; an empty\n"
    "    flowfile is the module's directory.\n"
    "bIsUsingUdp, bIsMulticast, ProductionMode: accepted, no effect; unknown keywords are ignored.";

using methods::arg;
using methods::opt;

constexpr methods::Row kMdSessionRows[] = {
    {"__init__",
     methods::constructor<md_init>,
     {arg("backtest"), opt("Subscribequeue", methods::none), opt("quote_queue", methods::none),
      opt("Notify", methods::shared), opt("bIsUsingUdp", false), opt("bIsMulticast", false),
      opt("_FTDmaxsize", methods::shared), opt("s", ""), opt("flowfile", ""), opt("ProductionMode", true),
      methods::star_kwargs("kwargs")},
     kMdSessionInitDoc},
    {"ReqBack",
     methods::method<MdSessionReqBack>,
     {arg("data"), arg("rtn")},
     "MdBackTestApi.ReqBack(self, data, rtn)\n\n把数据本身放入客户端通道: rtn为真时rtn_queue, 否则ans_queue"},
    {"_Join", methods::method<md_join>, {}, "MdBackTestApi._Join(self)\n\n不做任何事"},
};

}  // namespace

extern const methods::Table md_session_methods{kMdSessionRows};

}  // namespace fxlink::backtest
