// TraderApi.__init__: resolves the broker, credentials and fronts, creates the
// session state, the log and flow directories and the CTP trader API, starts
// the API and then the workers. Returns without waiting for the login.
#include "trader/session/construction.h"

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/argument_checks.h"
#include "foundation/atomic_file.h"
#include "foundation/error_boundary.h"
#include "foundation/host.h"
#include "foundation/instance_state.h"
#include "foundation/method_table.h"
#include "foundation/session_setup.h"
#include "foundation/values.h"
#include "trader/responses/snapshot_files.h"
#include "trader/responses/snapshot_writes.h"
#include "trader/session/api_guard.h"
#include "trader/session/initial_state.h"
#include "trader/session/session_end.h"
#include "trader/session/session_log.h"
#include "trader/session/session_state.h"
#include "trader/session/worker_threads.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader {
namespace {

// The parameter names of TraderApi(), in positional order, as its errors name them.
constexpr const char* kConstructionNames[] = {
    "BrokerID",       "UserID",         "Password",          "AppID",
    "AuthCode",       "TradeFrontAddr", "backtest",          "PrivateTopic",
    "PublicTopic",    "_FTDmaxsize",    "Reqqueue",          "Orderqueue",
    "Notify",         "OnRspqueue",     "MarketDataqueue",   "Msgqueue",
    "Subscribequeue", "quote_queue",    "OVexception_queue", "s",
    "flowfile",       "ProductionMode",
};

// The temporaries that a killed process left beside the files this session
// writes whole in its log directory.
void remove_session_temporaries(TraderSession& st) {
    namespace r = responses;
    // log_dir must be set and its directory made before this runs. construct_session calls it
    // before the workers start, so no file that this session is still writing can be among those
    // removed.
    const std::string dir = values::text_of(st.log_dir);
    const int removed = files::remove_stale_temporaries(
        dir, {r::kOrderCsv, r::kTradeCsv, r::kPositionDetailCsv, r::kPositionDetailTradeCsv, r::kPositionCombineCsv,
              r::kPositionCombineTradeCsv, r::kPositionsCsv, "ProductProperty.csv", "PositionTest.json"});
    // A start that finds nothing to remove adds no line to the session log.
    if (removed > 0) session_log(st, files::stale_temporaries_line(removed, dir), false);
}

// The position of each parameter. One Arg value indexes both ConstructionArguments::given and
// kConstructionNames, so this order, the order of the names and the order of the entries in
// kConstructionRows must stay the same. For example kTradeFrontAddr is 5, and both the sixth name
// and the sixth row entry are TradeFrontAddr. A parameter added in the middle has to be added at
// the same place in all three.
enum Arg {
    kBrokerID,
    kUserID,
    kPassword,
    kAppID,
    kAuthCode,
    kTradeFrontAddr,
    kBacktest,
    kPrivateTopic,
    kPublicTopic,
    kFTDmaxsize,
    kReqqueue,
    kOrderqueue,
    kNotify,
    kOnRspqueue,
    kMarketDataqueue,
    kMsgqueue,
    kSubscribequeue,
    kQuoteQueue,
    kOVexceptionQueue,
    kS,
    kFlowfile,
    kProductionMode,
};

// Stands in for an empty AppID. The constructor's doc text repeats this literal, so change both
// together.
constexpr const char kDefaultAppID[] = "KWTS_ovapi_1.1";

// The call's arguments, looked up by Arg. get() takes a reference of its own, so its result can be
// stored in the session and outlive the call. Reqqueue and Orderqueue are read with get() only
// after check_arguments has refused a missing one.
struct ConstructionArguments {
    methods::Args given;  // every parameter, defaults filled in (Reqqueue and Orderqueue nullptr when left out)

    py::object get(Arg i) const { return py::reinterpret_borrow<py::object>(given[i]); }
};

// table[key][field]; a KeyError names the missing key.
py::object entry_field(const py::handle& table, const py::handle& key, const char* field) {
    // Both lookups run when the result is converted to py::object, so a missing key is raised here
    // and not at a later use by the caller.
    return table[key][py::str(field)];
}

// A failure after the CTP API object exists: nothing may keep running.
void dismantle(TraderSession& st) {
    // The session is marked as shut down first: exception_thread_td leaves quietly on a
    // StopSentinel only when it finds that mark, and would otherwise run the whole fatal-error
    // shutdown. An error from the release is dropped so that the workers are still stopped.
    shut_down_session(st);
    if (!boundary::run([&] { release_api(st); })) PyErr_Clear();
    stop_workers(st);
}

// The arguments' types, before anything is probed, created or started.
void check_arguments(const ConstructionArguments& args) {
    using arguments::ChannelUse;
    constexpr const char* fn = "TraderApi";
    // BrokerID is not in this list. require_broker checks it later, because what is acceptable
    // depends on the broker table and on which other arguments are empty, and its error is a
    // KeyError instead of a TypeError.
    for (Arg text : {kUserID, kPassword, kAppID, kAuthCode})
        arguments::require_text(args.given[text], fn, kConstructionNames[text]);
    arguments::require_front_addresses(args.given[kTradeFrontAddr], fn, kConstructionNames[kTradeFrontAddr]);
    arguments::require_notify(args.given[kNotify], fn, kConstructionNames[kNotify]);
    arguments::require_channel_list(args.given[kMarketDataqueue], fn, kConstructionNames[kMarketDataqueue]);
    // The command threads read these from their start: without them the
    // session would be dead before its first login.
    arguments::require_channel(args.given[kReqqueue], fn, kConstructionNames[kReqqueue],
                               "the session reads its commands from it; a live session needs both Reqqueue and "
                               "Orderqueue");
    arguments::require_channel(args.given[kOrderqueue], fn, kConstructionNames[kOrderqueue],
                               "the session reads its order commands (insert_order, cancel_order) from it; a live "
                               "session needs both Reqqueue and Orderqueue");
    // These three channels may be None. The use says which direction the session needs: it puts
    // subscription commands and the death notice, and reads raw quotes.
    const std::pair<Arg, ChannelUse> channels[] = {
        {kSubscribequeue, ChannelUse::put}, {kQuoteQueue, ChannelUse::read}, {kOVexceptionQueue, ChannelUse::put}};
    for (const auto& [arg, use] : channels)
        arguments::require_channel_or_none(args.given[arg], fn, kConstructionNames[arg], use);
}

// Runs in phases whose order matters: check the arguments, resolve the broker and the fronts,
// attach the state, make the directories, create the API, start it. Until the state is attached a
// failure leaves self without a session. Once the API object exists, a failure goes through
// dismantle before it is raised.
void construct_session(PyObject* self_ptr, const ConstructionArguments& args) {
    py::handle self(self_ptr);
    check_arguments(args);
    // The CTP class's own __init__ is called explicitly because this __init__ takes its place. It
    // comes after the argument check, so a wrong argument is reported before self is touched, and
    // before _RegisterSpi hands self to the API.
    host().tdapi.attr("CThostFtdcTraderSpi").attr("__init__")(self);

    // Broker id, credentials, AppID and AuthCode.
    py::object broker_arg = args.get(kBrokerID);
    py::object table = host().module.attr("BrokerID_Account");
    // The fields that the broker table has to supply because their argument is empty. With
    // AuthCode='' and a front address given, the list is just AuthCode. With both given it is
    // empty, and BrokerID may then be an id that the table does not hold.
    std::vector<std::string> from_entry;
    if (!values::truthy(args.get(kAuthCode))) from_entry.emplace_back("AuthCode");
    // The argument may be a text or a list, and the length covers both: '' and [] each mean that
    // the table's fronts are used.
    if (py::len(args.get(kTradeFrontAddr)) == 0) from_entry.emplace_back("TradeFrontAddr");
    setup::require_broker("TraderApi", table, broker_arg, from_entry);
    // Two values are kept from here on. broker_arg is what the caller passed and is the key for
    // table lookups and the log path; broker_id is the resolved id and goes into the flow path.
    py::object broker_id = setup::broker_id_of(table, broker_arg);
    py::object user_id = args.get(kUserID);
    py::object password = args.get(kPassword);
    py::object app_id = args.get(kAppID);
    if (!values::truthy(app_id)) app_id = py::str(kDefaultAppID);
    py::object auth_code = args.get(kAuthCode);
    // require_broker was told about this field above, so a broker without an entry has already
    // been reported by the time of this lookup.
    if (!values::truthy(auth_code)) auth_code = entry_field(table, broker_arg, "AuthCode");

    // Fronts, ordered by connect time.
    py::object candidates = setup::front_candidates(args.get(kTradeFrontAddr), table, broker_arg, "TradeFrontAddr");
    // Each pair holds an address and its connect time. If front A took 12 ms and front B 5 ms, the
    // pairs are (B, 5), (A, 12), addresses becomes [B, A] and lat is 5. When no front answers a
    // RuntimeError is raised, so pairs[0] exists below.
    py::list pairs = setup::fastest_fronts(candidates, "交易地址");
    py::list addresses;
    for (py::handle pair : pairs) addresses.append(pair[py::int_(0)]);
    py::object lat = pairs[0][py::int_(1)];

    // The state, complete before the API starts.
    auto* owned = new TraderSession();
    static_assert(state::detail::Traversable<TraderSession>, "the collector sees the session's cycles");
    // From here session_of(self) finds the state, which is also how trader_init recognises an
    // object that is already constructed. The fields are filled in afterwards, before any thread
    // or callback can read them.
    if (state::attach(self_ptr, owned) < 0) throw py::error_already_set();
    TraderSession& st = *owned;
    st.BrokerKey = broker_arg;
    st.BrokerID = broker_id;
    st.UserID = user_id;
    st.Password = password;
    st.AppID = app_id;
    st.AuthCode = auth_code;
    st.TradeFrontAddr = addresses;
    st.front_latency_ms = lat;
    st.PrivateTopic = args.get(kPrivateTopic);
    st.PublicTopic = args.get(kPublicTopic);
    st.FTDmaxsize = args.get(kFTDmaxsize);
    // Filled by position, so the order is that of ClientChannels and not that of the parameters:
    // MarketDataqueue comes after quote_queue here, though it is passed before it.
    ClientChannels client{args.get(kReqqueue),        args.get(kOrderqueue), args.get(kNotify),
                          args.get(kSubscribequeue),  args.get(kQuoteQueue), args.get(kMarketDataqueue),
                          args.get(kOVexceptionQueue)};
    create_initial_state(st, client);

    // Directories.
    st.subdirectory_name = args.get(kS);
    st.base_dir = setup::base_directory(args.get(kFlowfile));
    // The log path uses the BrokerID argument and the flow path the resolved id. With base
    // directory /data, an entry named demo whose id is 1234, user u1 and s 'a', logs go to
    // /data/logs/demo/u1/a and flow files to /data/flows/1234/u1/FlowTrader/a. Sessions that agree
    // in all of these values share both directories, and s is what tells them apart.
    st.log_dir = py::str(values::text_of(st.base_dir) + "/logs/" + values::text_of(broker_arg) + "/" +
                         values::text_of(user_id) + "/" + values::text_of(st.subdirectory_name));
    st.flow_dir = py::str(values::text_of(st.base_dir) + "/flows/" + values::text_of(broker_id) + "/" +
                          values::text_of(user_id) + "/FlowTrader/" + values::text_of(st.subdirectory_name));
    host().print(py::str("日志记录路径:" + values::text_of(st.log_dir) + "\n"));
    setup::make_log_directory(st.log_dir);
    // CTP does not create its flow directory, so it has to exist before the factory gets the path.
    // exist_ok lets a restarted session use the same directory again.
    host().os.attr("makedirs")(st.flow_dir, "exist_ok"_a = true);  // the CTP library's own files
    st.snapshots = std::make_shared<snapshots::SessionSnapshots>(values::text_of(st.log_dir), true);
    remove_session_temporaries(st);

    // The CTP trader API: the production-mode flag only when it is a boolean.
    st.ProductionMode = args.get(kProductionMode);
    py::object factory = host().tdapi.attr("CThostFtdcTraderApi").attr("CreateFtdcTraderApi");
    PyObject* mode = st.ProductionMode.ptr();
    // The test is for the two bool objects themselves. A 1 or None is not passed on: the factory
    // is then called with the flow directory alone and its own default applies.
    st.CTradeApi =
        (mode == Py_True || mode == Py_False) ? factory(st.flow_dir, st.ProductionMode) : factory(st.flow_dir);

    // Failures above this point need no teardown, as no API object is held and no worker runs.
    // Every failure below it passes through dismantle.
    try {
        host().print(py::str("交易API版本:" + values::text_of(st.CTradeApi.attr("GetApiVersion")()) + "\n"));
        // CTP wants the front, the callback object and the topic subscriptions in place before
        // Init, which starts connecting. Callbacks can arrive from then on, before the workers
        // run, so the session state has to be complete by now. The steps are looked up on self, so
        // a subclass can override them.
        for (const char* step :
             {"_RegisterFront", "_RegisterSpi", "_SubscribePrivateTopic", "_SubscribePublicTopic", "_Init"})
            self.attr(step)();
        start_workers(self_ptr, st);
        // Registered last, so a construction that fails in an earlier step has no exit hook from
        // this line.
        register_session_exit_hook(self_ptr);
    } catch (...) {
        // Whatever failed is raised once the session is dismantled; a pending
        // Python error is set aside meanwhile.
        PyObject *type, *value, *traceback;
        // When the failure is a C++ exception that already carries the Python error, the three
        // pointers come back null, and restoring them just leaves no error pending. Without the
        // fetch, the Python calls made by dismantle would run with an error set.
        PyErr_Fetch(&type, &value, &traceback);
        dismantle(st);
        PyErr_Restore(type, value, traceback);
        // Raises the exception that was caught, whatever its type.
        throw;
    }
}

// Further keywords are accepted and dropped.
PyObject* trader_init(PyObject* self, methods::Args a) {
    // A second __init__ on the same object would attach a second state while the threads and
    // callbacks of the first still use theirs.
    if (session_of(self) != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "TraderApi is already constructed");
        return nullptr;
    }
    // session_of sets a Python error when it finds no session. That is the normal case here, and
    // the error must not stay pending during the construction.
    PyErr_Clear();
    construct_session(self, ConstructionArguments{a});
    Py_RETURN_NONE;
}

// Shown to Python users as the constructor's help. It restates the defaults, the directory layout
// and the order of errors that the code above decides, so a change there needs one here.
constexpr const char kConstructionInitDoc[] =
    "TraderApi(BrokerID, UserID, Password, AppID='', AuthCode='', TradeFrontAddr='', backtest=None,\n"
    "          PrivateTopic=THOST_TERT_QUICK, PublicTopic=THOST_TERT_QUICK, _FTDmaxsize=<shared limits>,\n"
    "          Reqqueue=None, Orderqueue=None, Notify=<shared dict>, OnRspqueue=None, MarketDataqueue=<shared list>,\n"
    "          Msgqueue=None, Subscribequeue=None, quote_queue=None, OVexception_queue=None, s='', flowfile='',\n"
    "          ProductionMode=True)\n"
    "\n"
    "Construct and start a live trading session; returns without waiting for the login.\n"
    "\n"
    "BrokerID: the broker id (a text), or the name of an entry of the broker table BrokerID_Account\n"
    "    (fxlink.BrokerID_Account, read at import from brokers.json beside the module).\n"
    "UserID, Password: the investor account and its password (texts).\n"
    "AppID, AuthCode: the client software's AppID and its authentication code (texts); an empty AppID is\n"
    "    'KWTS_ovapi_1.1', an empty AuthCode is taken from the BrokerID_Account entry.\n"
    "TradeFrontAddr: 'tcp://host:port' or a list of such texts; empty: the BrokerID_Account entry's list.\n"
    "    Reachable fronts are registered fastest first.\n"
    "Reqqueue: channel of commands {'reqfuncname': ..., 'ReqID': ..., ...}, answered {ReqID: result,\n"
    "    'return': True} on Notify['ans_queue']; also takes {'Subscribe': ids} / {'UnSubscribe': ids}.\n"
    "Orderqueue: channel of 'insert_order' and 'cancel_order' commands, answered on Notify['ans_order_queue'].\n"
    "    A live session needs both Reqqueue and Orderqueue: without either the constructor raises TypeError.\n"
    "Notify: dict of reply channels: 'rtn_queue' (pushes: order, trade, pos, account, instruments),\n"
    "    'quote_queue' (enriched quotes), 'ans_queue' (answers; True once the session is logged in),\n"
    "    'ans_order_queue' (order answers).\n"
    "Subscribequeue, quote_queue: the channels shared with the MdApi session (subscription commands out,\n"
    "    raw quotes in); without quote_queue no quote processor runs.\n"
    "MarketDataqueue: list of channels that each receive every processed quote.\n"
    "OVexception_queue: channel told when the session ends on a fatal error.\n"
    "PrivateTopic, PublicTopic: CTP resume types of the private and the public topic; with\n"
    "    THOST_TERT_QUICK they are delivered from the login on.\n"
    "_FTDmaxsize: flow-control limits by request family (dict).\n"
    "flowfile, s: logs go to {flowfile}/logs/{BrokerID}/{UserID}/{s}, CTP flow files to\n"
    "    {flowfile}/flows/...; an empty flowfile is the module's directory.\n"
    "ProductionMode: passed to the CTP factory when it is True or False.\n"
    "backtest, OnRspqueue, Msgqueue: accepted, no effect; unknown keywords are ignored.\n"
    "\n"
    "Errors, raised before anything starts: KeyError naming BrokerID when it is not a text, or names no\n"
    "entry of BrokerID_Account while AuthCode or TradeFrontAddr is empty; TypeError naming the argument\n"
    "for any other argument of the wrong type or a missing required one (Reqqueue and Orderqueue\n"
    "included); ValueError for a malformed front address; RuntimeError when no front answers. Release()\n"
    "ends the session's use of the CTP API.";

using methods::arg;
using methods::opt;

// The entries follow Arg, since given is indexed by it. absent leaves a nullptr, by which
// check_arguments can tell a left-out Reqqueue or Orderqueue, while none fills in None. shared
// fills in the default that the doc text shows in angle brackets. The names come from
// kConstructionNames, so a call's keywords and the error messages cannot differ.
constexpr methods::Row kConstructionRows[] = {
    {"__init__",
     methods::constructor<trader_init>,
     {arg(kConstructionNames[kBrokerID]),
      arg(kConstructionNames[kUserID]),
      arg(kConstructionNames[kPassword]),
      opt(kConstructionNames[kAppID], ""),
      opt(kConstructionNames[kAuthCode], ""),
      opt(kConstructionNames[kTradeFrontAddr], ""),
      opt(kConstructionNames[kBacktest], methods::none),
      opt(kConstructionNames[kPrivateTopic], methods::shared),
      opt(kConstructionNames[kPublicTopic], methods::shared),
      opt(kConstructionNames[kFTDmaxsize], methods::shared),
      opt(kConstructionNames[kReqqueue], methods::absent),
      opt(kConstructionNames[kOrderqueue], methods::absent),
      opt(kConstructionNames[kNotify], methods::shared),
      opt(kConstructionNames[kOnRspqueue], methods::none),
      opt(kConstructionNames[kMarketDataqueue], methods::shared),
      opt(kConstructionNames[kMsgqueue], methods::none),
      opt(kConstructionNames[kSubscribequeue], methods::none),
      opt(kConstructionNames[kQuoteQueue], methods::none),
      opt(kConstructionNames[kOVexceptionQueue], methods::none),
      opt(kConstructionNames[kS], ""),
      opt(kConstructionNames[kFlowfile], ""),
      opt(kConstructionNames[kProductionMode], true),
      methods::star_kwargs("kwargs")},
     kConstructionInitDoc},
};

}  // namespace

// A const object at namespace scope is private to its source file by default; extern, here and in
// the header, lets other files link to it.
extern const methods::Table construction_methods{kConstructionRows};

}  // namespace fxlink::trader
