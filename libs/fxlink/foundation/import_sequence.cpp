#include "foundation/import_sequence.h"

#include <pybind11/pybind11.h>

#include "foundation/cpython_private.h"
#include "foundation/daily_log.h"
#include "foundation/error_boundary.h"
#include "foundation/front_selection.h"
#include "foundation/host.h"
#include "foundation/method_table.h"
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

// `import module` kept in the host's `slot` and bound in m as `name`.
void bind_import(py::module_& m, py::object& slot, const char* name, const char* module) {
    slot = import(module);
    bind(m, name, slot);
}

// `from package import name` kept in the host's `slot` and bound in m under
// the same name.
void bind_from(py::module_& m, py::object& slot, const char* package, const char* name) {
    slot = from_import(package, name);
    bind(m, name, slot);
}

// builtins.print with the stream it writes to held for the whole call.
// print() only borrows sys.stdout: when another thread replaces it (a
// redirection ending) while a session thread prints, the stream can be
// freed under the write and the process crashes. Without a stream
// (sys.stdout None or unset) nothing is printed, as print() does.
// The function is bound to builtins.print; its keywords are a dict of the
// call's own.
py::object safe_print_call(PyObject* builtin_print, methods::Args a) {
    auto args = py::reinterpret_borrow<py::tuple>(a[0]);
    auto kwargs = py::reinterpret_borrow<py::dict>(a[1]);
    if (!kwargs.contains("file") || kwargs["file"].is_none()) {
        PyObject* out = PySys_GetObject("stdout");  // borrowed, no error set
        if (out == nullptr || out == Py_None) return py::none();
        kwargs["file"] = py::reinterpret_borrow<py::object>(out);
    }
    return py::handle(builtin_print)(*args, **kwargs);
}

constexpr methods::Row kSafePrint{
    "print", methods::method<safe_print_call>, {methods::star_args("args"), methods::star_kwargs("kwargs")}, nullptr};

py::object safe_print(const py::object& builtin_print) {
    return methods::bound_function(kSafePrint, builtin_print.ptr());
}

void print_disclaimer() {
    const std::string stars(50, '*');
    std::string text =
        stars + "\n" + "免责声明：\n" + "    本程序不构成投资咨询建议，所有示例仅供学习。\n" +
        "    本程序不保证运行的稳定性和正确性，使用本程序则表示您同意对产生的一切结果自负，否则禁止使用本程序。\n" +
        "    不得使用本程序从事违反法律法规的活动，由此产生的一切结果自负。\n" + stars + "\n";
    host().print(py::str(text));
}

void run_steps(py::module_& m, ClassDefiner define_session_classes) {
    Host& h = host();
    h.module = m;
    cpython::choose_at_import();
    if (keys::init() < 0) throw py::error_already_set();

    // 1. sys, os, Path
    bind_import(m, h.sys, "sys", "sys");
    bind_import(m, h.os, "os", "os");
    bind_from(m, h.Path, "pathlib", "Path");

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
    bind_import(m, h.tm, "tm", "time");
    bind_import(m, h.socket, "socket", "socket");
    bind_import(m, h.threading, "threading", "threading");
    bind_import(m, h.queue, "queue", "queue");
    h.queue_Empty = h.queue.attr("Empty");
    h.queue_Full = h.queue.attr("Full");
    bind_import(m, h.asyncio, "asyncio", "asyncio");
    bind_from(m, h.ThreadPoolExecutor, "concurrent.futures", "ThreadPoolExecutor");
    bind_from(m, h.Future, "concurrent.futures", "Future");
    bind_from(m, h.as_completed, "concurrent.futures", "as_completed");
    bind_import(m, h.json, "json", "json");
    bind_import(m, h.inspect, "inspect", "inspect");
    bind_import(m, h.itertools, "itertools", "itertools");
    bind_from(m, h.Counter, "collections", "Counter");
    bind_from(m, h.deque, "collections", "deque");
    bind_import(m, h.copy, "copy", "copy");
    h.deepcopy = h.copy.attr("deepcopy");
    bind_import(m, h.traceback, "traceback", "traceback");
    bind_import(m, h.polars, "polars", "polars");
    bind_from(m, h.Decimal, "decimal", "Decimal");
    bind_from(m, h.datetime, "datetime", "datetime");
    bind_from(m, h.time, "datetime", "time");
    bind_from(m, h.date, "datetime", "date");
    bind_from(m, h.timedelta, "datetime", "timedelta");
    bind_from(m, h.partial, "functools", "partial");
    bind_from(m, h.kelchannel, "orvane", "kelchannel");
    h.ThreadChan = h.kelchannel.attr("ThreadChan");
    h.WorkThread = h.kelchannel.attr("WorkThread");
    bind_from(m, h.Quote, "orvane.kelstruct", "Quote");
    bind_from(m, h.Account, "orvane.kelstruct", "Account");
    bind_from(m, h.Position, "orvane.kelstruct", "Position");
    bind_from(m, h.Order, "orvane.kelstruct", "Order");
    bind_from(m, h.Trade, "orvane.kelstruct", "Trade");
    bind_from(m, h.InstrumentProperty, "orvane.kelstruct", "InstrumentProperty");
    bind_from(m, h.BackTest, "orvane.backtest", "BackTest");
    h.print = safe_print(import("builtins").attr("print"));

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
    methods::install(m, fronts::front_selection_functions);

    // 9. built-in broker environments
    bind(m, "BrokerID_Account", environments.broker_accounts);

    // 10. the daily log writer
    methods::install(m, dailylog::log_functions);

    // 11. the classes
    bind(m, "AsyncTaskRunner", taskrunner::make_class());
    define_session_classes(m);
}

}  // namespace

int run(PyObject* module, ClassDefiner define_session_classes) {
    return boundary::call_int([&] {
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        run_steps(m, define_session_classes);
        return 0;
    });
}

}  // namespace fxlink::importing
