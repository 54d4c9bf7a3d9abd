#include "foundation/import_sequence.h"

#include <pybind11/pybind11.h>

#include "foundation/class_registry.h"
#include "foundation/daily_log.h"
#include "foundation/error_boundary.h"
#include "foundation/front_selection.h"
#include "foundation/host.h"
#include "foundation/session_classes.h"
#include "foundation/tables.h"
#include "foundation/task_runner.h"
#include "records/keys.h"

namespace py = pybind11;

namespace fxlink::importing {
namespace {

// `from package import a, b, ...`: the named attributes, or ImportError.
py::object from_import(const char* package, const char* name) {
    py::object fromlist = py::make_tuple(py::str(name));
    py::object mod =
        py::reinterpret_steal<py::object>(PyImport_ImportModuleLevel(package, nullptr, nullptr, fromlist.ptr(), 0));
    if (!mod) throw py::error_already_set();
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value == nullptr) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, package);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object import(const char* name) { return py::module_::import(name); }

std::string dirname(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void bind(py::module_& m, const char* name, py::object value) { m.attr(name) = value; }

void print_disclaimer() {
    const std::string stars(50, '*');
    std::string text =
        stars + "\n" + "免责声明：\n" + "    本程序不构成投资咨询建议，所有示例仅供学习。\n" +
        "    本程序不保证运行的稳定性和正确性，使用本程序则表示您同意对产生的一切结果自负，否则禁止使用本程序。\n" +
        "    不得使用本程序从事违反法律法规的活动，由此产生的一切结果自负。\n" + stars + "\n";
    host().print(py::str(text));
}

void run_steps(py::module_& m) {
    Host& h = host();
    h.module = m;
    if (keys::init() < 0) throw py::error_already_set();

    // 1. sys, os, Path
    h.sys = import("sys");
    bind(m, "sys", h.sys);
    h.os = import("os");
    bind(m, "os", h.os);
    h.Path = from_import("pathlib", "Path");
    bind(m, "Path", h.Path);

    // 2. path names, from the module file one level below the package
    py::str file = m.attr("__file__");
    h.current_path = py::str(h.os.attr("path").attr("abspath")(file));
    h.libs_dir = dirname(h.current_path);
    h.orvane_dir = dirname(h.libs_dir);
    h.parent_dir = dirname(h.orvane_dir);
    bind(m, "current_path", py::str(h.current_path));
    bind(m, "libs_dir", py::str(h.libs_dir));
    bind(m, "orvane_dir", py::str(h.orvane_dir));
    bind(m, "parent_dir", py::str(h.parent_dir));

    // 3. the package's parent directory first on the import path when absent
    py::list path = h.sys.attr("path");
    py::str parent(h.parent_dir);
    bool present = false;
    for (py::handle entry : path) {
        if (PyUnicode_Check(entry.ptr()) && PyUnicode_Compare(entry.ptr(), parent.ptr()) == 0) {
            present = true;
            break;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (!present) path.insert(0, parent);

    // 4. host modules and outside packages, in order
    for (const char* name : {"Dict", "List", "Optional", "Tuple", "Any", "Union"})
        bind(m, name, from_import("typing", name));
    h.tm = import("time");
    bind(m, "tm", h.tm);
    h.socket = import("socket");
    bind(m, "socket", h.socket);
    h.threading = import("threading");
    bind(m, "threading", h.threading);
    h.queue = import("queue");
    bind(m, "queue", h.queue);
    h.queue_Empty = h.queue.attr("Empty");
    h.queue_Full = h.queue.attr("Full");
    h.asyncio = import("asyncio");
    bind(m, "asyncio", h.asyncio);
    h.ThreadPoolExecutor = from_import("concurrent.futures", "ThreadPoolExecutor");
    bind(m, "ThreadPoolExecutor", h.ThreadPoolExecutor);
    h.Future = from_import("concurrent.futures", "Future");
    bind(m, "Future", h.Future);
    h.as_completed = from_import("concurrent.futures", "as_completed");
    bind(m, "as_completed", h.as_completed);
    h.json = import("json");
    bind(m, "json", h.json);
    h.inspect = import("inspect");
    bind(m, "inspect", h.inspect);
    h.itertools = import("itertools");
    bind(m, "itertools", h.itertools);
    h.Counter = from_import("collections", "Counter");
    bind(m, "Counter", h.Counter);
    h.deque = from_import("collections", "deque");
    bind(m, "deque", h.deque);
    h.copy = import("copy");
    bind(m, "copy", h.copy);
    h.deepcopy = h.copy.attr("deepcopy");
    h.traceback = import("traceback");
    bind(m, "traceback", h.traceback);
    h.polars = import("polars");
    bind(m, "polars", h.polars);
    h.Decimal = from_import("decimal", "Decimal");
    bind(m, "Decimal", h.Decimal);
    h.datetime = from_import("datetime", "datetime");
    bind(m, "datetime", h.datetime);
    h.time = from_import("datetime", "time");
    bind(m, "time", h.time);
    h.date = from_import("datetime", "date");
    bind(m, "date", h.date);
    h.timedelta = from_import("datetime", "timedelta");
    bind(m, "timedelta", h.timedelta);
    h.partial = from_import("functools", "partial");
    bind(m, "partial", h.partial);
    h.kelchannel = from_import("orvane", "kelchannel");
    bind(m, "kelchannel", h.kelchannel);
    h.ThreadChan = h.kelchannel.attr("ThreadChan");
    h.WorkThread = h.kelchannel.attr("WorkThread");
    h.Quote = from_import("orvane.kelstruct", "Quote");
    bind(m, "Quote", h.Quote);
    h.Account = from_import("orvane.kelstruct", "Account");
    bind(m, "Account", h.Account);
    h.Position = from_import("orvane.kelstruct", "Position");
    bind(m, "Position", h.Position);
    h.Order = from_import("orvane.kelstruct", "Order");
    bind(m, "Order", h.Order);
    h.Trade = from_import("orvane.kelstruct", "Trade");
    bind(m, "Trade", h.Trade);
    h.InstrumentProperty = from_import("orvane.kelstruct", "InstrumentProperty");
    bind(m, "InstrumentProperty", h.InstrumentProperty);
    h.BackTest = from_import("orvane.backtest", "BackTest");
    bind(m, "BackTest", h.BackTest);
    h.print = import("builtins").attr("print");

    // 5. CTP bindings: the package's own, else both from openctp_ctp
    try {
        h.tdapi = from_import("orvane.libs", "thosttraderapi");
        h.mdapi = from_import("orvane.libs", "thostmduserapi");
    } catch (py::error_already_set&) {
        h.tdapi = from_import("openctp_ctp", "tdapi");
        h.mdapi = from_import("openctp_ctp", "mdapi");
    }
    bind(m, "tdapi", h.tdapi);
    bind(m, "mdapi", h.mdapi);

    // 6. the disclaimer
    print_disclaimer();

    // 7. code tables and the environments of the deployment
    bind(m, "disconnectedreason", tables::make_disconnectedreason());
    bind(m, "HedgeFlag", tables::make_hedge_flag());
    bind(m, "error", tables::make_error());
    tables::Environments environments = tables::load_environments(h.libs_dir);
    bind(m, "envs", environments.envs);

    // 8. front selection
    fronts::install_measure_latency(m);
    fronts::install_select_fastest_front(m);

    // 9. built-in broker environments
    bind(m, "BrokerID_Account", environments.broker_accounts);

    // 10. the daily log writer
    dailylog::install(m);

    // 11. the classes
    bind(m, "AsyncTaskRunner", taskrunner::make_class());
    session_classes::define_all(m);
}

}  // namespace

int run(PyObject* module) {
    return boundary::call_int([&] {
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        run_steps(m);
        return 0;
    });
}

}  // namespace fxlink::importing
