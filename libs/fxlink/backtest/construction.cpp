// TraderBackTestApi.__init__: seeds the instrument table, one flat position
// record per instrument and the account from the engine, creates the
// channels and books, pushes instruments, positions and account, creates the
// log and flow directories, starts the workers and sends the LoginNotice. No
// CTP API object, front or login is involved; when it returns the session
// counts as logged in.
//
// An option of the engine's table without the cost and commission fields
// the backtest reads makes it raise ValueError before anything is pushed or
// started: a backtest has no broker to ask for them.
//
// A backtest reads its orders from Reqqueue; an Orderqueue, which a client
// written for the live session passes, is accepted and never read, so the
// constructor says so once, on the console and in the log.
#include "backtest/construction.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "backtest/after_run_commands.h"
#include "backtest/answer_routing.h"
#include "backtest/method_calls.h"
#include "backtest/position_views.h"
#include "backtest/result_rows.h"
#include "backtest/session_end.h"
#include "backtest/session_state.h"
#include "foundation/argument_checks.h"
#include "foundation/atomic_file.h"
#include "foundation/class_registry.h"
#include "foundation/host.h"
#include "foundation/instance_state.h"
#include "foundation/time_stamps.h"
#include "foundation/values.h"
#include "foundation/work_threads.h"
#include "records/instrument_kind.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/positions.h"
#include "records/rate_records.h"
#include "trader/orders/order_book_index.h"
#include "trader/rates/fill_ordering.h"
#include "trader/responses/snapshot_writes.h"
#include "trader/session/request_results.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::backtest {
namespace {

enum Arg {
    kBacktest = 3,
    kFTDmaxsize = 9,
    kReqqueue = 10,
    kNotify = 11,
    kSubscribequeue = 15,
    kQuoteQueue = 16,
    kS = 18,
    kFlowfile = 19,
    kProductionMode = 20,
    kKeywords = 21,  // **kwargs
};

struct Arguments {
    Args given;                       // every parameter, defaults filled in (Reqqueue nullptr when left out)
    PyObject* order_queue = nullptr;  // an Orderqueue keyword that is not None (borrowed)

    py::object get(Arg i) const { return py::reinterpret_borrow<py::object>(given[i]); }
};

std::string text_of(const py::handle& value) { return py::str(value); }

// The fields an option's entry must hold: the contract multiplier, the five
// option costs and the eight option commission rates.
std::vector<PyObject*> option_fields() {
    std::vector<PyObject*> fields{keys::VolumeMultiple};
    for (PyObject* const* key : records::option_cost_keys()) fields.push_back(*key);
    for (PyObject* const* key : records::option_commission_keys()) fields.push_back(*key);
    return fields;
}

void require_option_fields(const py::handle& id, const py::handle& fields) {
    std::string missing;
    for (PyObject* key : option_fields()) {
        const int has = PySequence_Contains(fields.ptr(), key);
        if (has < 0) throw py::error_already_set();
        if (has == 0) missing += (missing.empty() ? "" : ", ") + text_of(key);
    }
    if (missing.empty()) return;
    PyErr_SetString(
        PyExc_ValueError,
        ("回测期权合约" + values::repr_of(id) + "缺少字段: " + missing + ",无法计算期权保证金和手续费").c_str());
    throw py::error_already_set();
}

// The instrument table: for each engine entry, in its order, an
// InstrumentProperty record updated with the entry and its id, as a dict.
py::dict instrument_table(const py::object& symbol_infos) {
    py::dict table;
    py::object items = symbol_infos.attr("items")();
    for (py::handle pair : items) {
        py::object id = pair[py::int_(0)];
        py::object fields = pair[py::int_(1)];
        py::dict own_id;
        own_id[py::handle(keys::InstrumentID)] = id;
        py::dict record = host().InstrumentProperty().attr("update")(fields).attr("update")(own_id).attr("to_dict")();
        if (records::is_option(record.ptr())) require_option_fields(id, fields);
        table[id] = record;
    }
    return table;
}

// A run writes its results into the engine's result_file folder, which must
// exist: a name that is no folder is refused before anything is replayed.
void require_result_folder(const py::object& engine) {
    py::object folder = engine.attr("result_file");
    const std::string path = text_of(folder);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return;
    const bool exists = std::filesystem::exists(path, error);
    PyErr_SetString(
        exists ? PyExc_NotADirectoryError : PyExc_FileNotFoundError,
        ("回测结果目录" + values::repr_of(folder) + (exists ? "不是目录" : "不存在") + ",无法写入backtest_result.csv")
            .c_str());
    throw py::error_already_set();
}

// A worker of the session running self.<body>(), reporting on its exception
// channel unless `reports` is false. An ended worker no longer holds the
// session: a finished run is freed as soon as its client lets it go.
py::object work_thread(PyObject* self, BacktestSession& st, const char* body, const char* prefix, bool reports = true) {
    return workers::releasing_work_thread(self, body, reports ? py::handle(st.exception_queue) : py::handle(), prefix);
}

void start_workers(PyObject* self, BacktestSession& st) {
    py::list threads = st.threads;
    // The reader of the workers' reports first, so that no report is missed.
    st.exception_reader = work_thread(self, st, "_exception_thread", nullptr, false);
    st.exception_reader.attr("start")();
    st.query_sender = work_thread(self, st, "_whilereq", "TD_whilereq");
    st.response_processor = work_thread(self, st, "_checkrsp", nullptr);
    st.query_sender.attr("start")();
    st.response_processor.attr("start")();
    if (!st.quote_queue.is_none()) {
        workers::start_listed(st.quote_processor, work_thread(self, st, "_NewQuote", nullptr), threads);
        workers::start_listed(st.replay_feeder, work_thread(self, st, "backtest_quote", nullptr), threads);
    }
    workers::start_listed(st.command_thread, command_worker(self, st), threads);
    workers::start_listed(st.snapshot_writer, work_thread(self, st, "_save_data", nullptr), threads);
}

void construct(PyObject* self, const Arguments& args) {
    // The command thread reads it from its start: without it the session
    // would answer nothing, orders included.
    arguments::require_channel(args.given[kReqqueue], "TraderBackTestApi", "Reqqueue",
                               "the session reads its commands, orders (insert_order) included, from it");
    Host& h = host();
    h.tdapi.attr("CThostFtdcTraderSpi").attr("__init__")(py::handle(self));

    auto* owned = new BacktestSession();
    if (state::attach(self, owned) < 0) throw py::error_already_set();
    BacktestSession& st = *owned;
    st.BrokerID = py::str("");
    st.UserID = py::str("");
    st.backtest = args.get(kBacktest);
    st.FrontID = py::none();
    st.SessionID = py::none();
    // The lock exists before the first push: a push is copied under it.
    st.data_lock = h.threading.attr("RLock")();

    st.Reqqueue = args.get(kReqqueue);
    st.Notify = args.get(kNotify);
    st.FTDmaxsize = args.get(kFTDmaxsize);
    st.Subscribequeue = args.get(kSubscribequeue);
    st.quote_queue = args.get(kQuoteQueue);

    st.Quote = py::dict();
    st.quote_day = py::none();
    st.quote_constants = py::dict();
    st.dropped_quote_ids = py::set();
    // A private object no client can send: the feeder's probe on Reqqueue.
    st.end_probe =
        py::reinterpret_steal<py::object>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!st.end_probe) throw py::error_already_set();
    st.UnsubQuote = py::set();
    st.response_acks = h.ThreadChan("maxlen"_a = st.FTDmaxsize);
    for (py::object* channel : {&st.sendReqQryqueue, &st.sendOnRspqueue, &st.OnRtnOrderqueue, &st.OnRtnTradequeue,
                                &st.unclaimed_outcomes, &st.unclaimed_query_results, &st.save_data_queue})
        *channel = h.ThreadChan();
    st.DepthMarketData = py::dict();

    py::object symbol_infos = st.backtest.attr("symbol_infos");
    st.ProductPropertyDict = instrument_table(symbol_infos);
    py::set ids;
    for (py::handle id : symbol_infos) ids.add(id);
    push(st, keys::instruments, ids.ptr());
    py::list entries = py::reinterpret_borrow<py::dict>(st.ProductPropertyDict).attr("values")();
    st.ProductPropertyData = h.polars.attr("DataFrame")(entries, "infer_schema_length"_a = py::none());

    st.quote_dfs = st.backtest.attr("quote_dfs");
    for (py::object* book : {&st.PositionDict, &st.PositionDetailDict, &st.PositionCombineDetailDict, &st.OrderDict,
                             &st.TradeDict, &st.CancelOrderDict})
        *book = py::dict();
    for (py::object* frame : {&st.AccountData, &st.PositionData, &st.PositionDetailData, &st.PositionCombineDetailData,
                              &st.OrderData, &st.TradeData})
        *frame = h.polars.attr("DataFrame")();
    st.threads = py::list();

    st.exception_queue = h.ThreadChan();
    st.results = trader::make_request_results();
    st.ReqID = py::dict();

    py::dict positions;
    st.Position = positions;
    for (py::handle id : symbol_infos) {
        py::dict record = build_position(st, id.ptr(), true);
        positions[id] = h.Position().attr("update")(record).attr("to_dict")();
    }
    push(st, keys::pos, positions.ptr());

    py::object balance = st.backtest.attr("balance");
    py::dict opening;
    for (PyObject* key : {keys::Balance, keys::Available, keys::PreBalance}) opening[py::handle(key)] = balance;
    for (PyObject* key :
         {keys::PositionProfit, keys::float_profit, keys::CloseProfit, keys::CurrMargin, keys::risk_ratio})
        opening[py::handle(key)] = py::float_(0.0);
    st.AccountDict = h.Account().attr("update")(opening);
    push(st, keys::account, st.AccountDict.attr("to_dict")().ptr());

    st.result_data = py::list();
    st.result_data.attr("append")(first_row(st));
    st.spinner = py::bool_(false);
    st.subdirectory_name = args.get(kS);
    py::object flowfile = args.get(kFlowfile);
    if (PyUnicode_Check(flowfile.ptr()) && values::truthy(flowfile))
        st.base_dir = flowfile;
    else if (!h.libs_dir.empty())
        st.base_dir = py::str(h.libs_dir);
    else
        st.base_dir = h.os.attr("getcwd")();

    const std::string base = text_of(st.base_dir), broker = text_of(st.BrokerID), user = text_of(st.UserID);
    st.log_dir = py::str(base + "/logs/" + broker + "/" + user + "/" + text_of(st.subdirectory_name));
    st.flow_dir = py::str(base + "/flows/" + broker + "/" + user + "/FlowTrader/" + text_of(st.subdirectory_name));
    h.print(py::str("日志记录路径:" + text_of(st.log_dir) + "\n"));
    h.os.attr("makedirs")(st.log_dir, "exist_ok"_a = true);
    h.os.attr("makedirs")(st.flow_dir, "exist_ok"_a = true);
    st.snapshots = std::make_shared<snapshots::SessionSnapshots>(text_of(st.log_dir), false);
    st.order_index = std::make_shared<trader::orders::OrderBookIndex>();
    st.trade_keys = std::make_shared<trader::rates::TradeKeyCache>();
    const std::string dir = text_of(st.log_dir);
    if (const int removed = files::remove_stale_temporaries(dir, {"order.csv"}); removed > 0)
        session_log(st, files::stale_temporaries_line(removed, dir), false);
    st.ProductionMode = args.get(kProductionMode);
    if (args.order_queue != nullptr)
        session_log(
            st, stamps::long_form() + " -回测不读取Orderqueue:报单命令(insert_order)请放入Reqqueue,回答在ans_queue\n");

    // After the session's own folders are made: the results may go into one of them.
    if (!st.quote_queue.is_none()) require_result_folder(st.backtest);
    // Before the first worker starts, so that every started one is stopped at exit.
    register_session_exit_hook(self);
    start_workers(self, st);
    req_back(st, Py_True, Py_False);  // the LoginNotice
    st.is_login.store(true);
}

// The further keywords are dropped, but an Orderqueue that is not None is
// named in a log line.
PyObject* init(PyObject* self, Args a) {
    if (session_of(self) != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "TraderBackTestApi is already constructed");
        return nullptr;
    }
    PyErr_Clear();
    Arguments args{a};
    PyObject* order_queue = PyDict_GetItemString(a[kKeywords], "Orderqueue");
    if (order_queue != nullptr && order_queue != Py_None) args.order_queue = order_queue;
    construct(self, args);
    Py_RETURN_NONE;
}

PyObject* join(PyObject*, Args) { Py_RETURN_NONE; }

constexpr const char kInitDoc[] =
    "TraderBackTestApi(BrokerID, UserID, Password, backtest, AppID='', AuthCode='', TradeFrontAddr='',\n"
    "                  PrivateTopic=THOST_TERT_QUICK, PublicTopic=THOST_TERT_QUICK, _FTDmaxsize=<shared limits>,\n"
    "                  Reqqueue=None, Notify=<shared dict>, OnRspqueue=None, MarketDataqueue=<shared list>,\n"
    "                  Msgqueue=None, Subscribequeue=None, quote_queue=None, OVexception_queue=None, s='',\n"
    "                  flowfile='', ProductionMode=True)\n"
    "\n"
    "Construct a backtest trading session over a backtest engine and start its replay; when it returns the\n"
    "session is ready (True is on Notify['ans_queue']).\n"
    "\n"
    "BrokerID, UserID, Password: required, not used: pass ''.\n"
    "backtest: the engine (orvane.backtest.BackTest, e.g. sample_backtest()), the fourth argument:\n"
    "    TraderBackTestApi('', '', '', engine, ...) or TraderBackTestApi('', '', '', backtest=engine, ...).\n"
    "    TraderBackTestApi(engine) takes the engine for the BrokerID and fails: missing 'UserID'.\n"
    "Reqqueue: channel of every command, orders ('insert_order') included, answered {ReqID: result,\n"
    "    'return': True} on Notify['ans_queue']. A backtest reads no Orderqueue. Without Reqqueue the\n"
    "    constructor raises TypeError before anything is pushed, made or started.\n"
    "Notify: dict of reply channels: 'rtn_queue' (pushes: instruments, pos, account, order, trade),\n"
    "    'quote_queue' (enriched quotes, then {'backtestfinished': 'backtestfinished', 'return': True}),\n"
    "    'ans_queue' (answers; True once ready). The next quote comes once the client has taken the last.\n"
    "quote_queue: a new channel for the replay's own use; without it nothing is replayed.\n"
    "Subscribequeue: channel that receives the session's subscription commands.\n"
    "_FTDmaxsize: flow-control limits by request family (dict).\n"
    "flowfile, s: the daily log and order.csv go to {flowfile}/logs/{s} (the broker and user levels of\n"
    "    the live path are empty); an empty flowfile is the module's directory. The result file goes to\n"
    "    the engine's result_file directory, which must exist (else FileNotFoundError, nothing replayed).\n"
    "After the end marker every command is still answered, once the run's results are made, for as\n"
    "long as the session is held.\n"
    "AppID, AuthCode, TradeFrontAddr, PrivateTopic, PublicTopic: accepted, no effect.\n"
    "OnRspqueue, MarketDataqueue, Msgqueue, OVexception_queue, ProductionMode: accepted, no effect;\n"
    "    unknown keywords are ignored (an Orderqueue is named in a printed line).";

using methods::arg;
using methods::opt;

constexpr methods::Row kConstructionRows[] = {
    {"__init__",
     methods::constructor<init>,
     {arg("BrokerID"),
      arg("UserID"),
      arg("Password"),
      arg("backtest"),
      opt("AppID", ""),
      opt("AuthCode", ""),
      opt("TradeFrontAddr", ""),
      opt("PrivateTopic", methods::shared),
      opt("PublicTopic", methods::shared),
      opt("_FTDmaxsize", methods::shared),
      opt("Reqqueue", methods::absent),
      opt("Notify", methods::shared),
      opt("OnRspqueue", methods::none),
      opt("MarketDataqueue", methods::shared),
      opt("Msgqueue", methods::none),
      opt("Subscribequeue", methods::none),
      opt("quote_queue", methods::none),
      opt("OVexception_queue", methods::none),
      opt("s", ""),
      opt("flowfile", ""),
      opt("ProductionMode", true),
      methods::star_kwargs("kwargs")},
     kInitDoc},
    {"_Join", methods::method<join>, {}, "TraderBackTestApi._Join(self)\n\n回测无CTP接口线程, 不做任何事"},
};

}  // namespace

extern const methods::Table construction_methods{kConstructionRows};

}  // namespace fxlink::backtest
