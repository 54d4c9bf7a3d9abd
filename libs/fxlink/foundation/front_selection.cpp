/*
 * Times a TCP connect to each front address and returns the reachable ones sorted by latency.
 * Addresses are handled in chunks of max_workers: one daemon thread per address runs
 * _measure_latency, and the selecting thread joins them in turn and reads each result from that
 * probe's own queue. Infinity marks a failed or late probe throughout and is filtered out before
 * the sort.
 */
#include "foundation/front_selection.h"

#include <limits>
#include <vector>

#include "foundation/host.h"
#include "foundation/method_table.h"

namespace py = pybind11;

namespace fxlink::fronts {
namespace {

constexpr const char kNoFront[] = "所有前置地址均无法连接，请检查网络或地址有效性。";

// The module-level function run by each probe thread, taken from the module
// at the first selection and kept for life.
PyObject* g_measure_latency = nullptr;

PyObject* measure_latency_function() {
    // The reference is released and kept, so replacing the module's attribute after the first
    // selection has no effect.
    if (g_measure_latency == nullptr)
        g_measure_latency = py::object(host().module.attr("_measure_latency")).release().ptr();
    return g_measure_latency;
}

double infinity() { return std::numeric_limits<double>::infinity(); }

// One timed TCP connect; puts exactly one value on q: milliseconds or +inf.
void measure_latency(PyObject*, methods::Args a) {
    py::handle host_name = a[0], port = a[1], timeout_sec = a[2], q = a[3];
    double latency;
    try {
        py::object counter = host().tm.attr("perf_counter");
        double start = counter().cast<double>();
        py::object sock = host().socket.attr("create_connection")(py::make_tuple(host_name, port), timeout_sec);
        sock.attr("close")();
        double end = counter().cast<double>();
        latency = (end - start) * 1000;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and the like go on
        latency = infinity();
    }
    q.attr("put")(latency);
}

// "tcp://host:port" or "host:port" -> (host, port).
std::pair<py::str, py::object> parse_addr(py::handle addr) {
    py::str text = py::str(addr);
    if (text.attr("startswith")("tcp://").cast<bool>()) text = text[py::slice(6, std::nullopt, std::nullopt)];
    // Splits at the first colon only, so "a:b:c" gives the port text "b:c", which int() then
    // rejects with ValueError.
    py::list parts = text.attr("split")(":", 1);
    // Text without a colon gives one part and raises the ValueError that Python's own unpacking
    // would. It leaves select_fastest_front as well, ending the whole selection.
    if (py::len(parts) != 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", py::len(parts));
        throw py::error_already_set();
    }
    py::str host_name = parts[0].attr("strip")();
    py::object port =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(parts[1].attr("strip")());
    return {host_name, port};
}

}  // namespace

py::list select_fastest_front(py::object front_addresses, double timeout, long max_workers) {
    if (max_workers <= 0) throw py::value_error("max_workers must be a positive integer");
    py::list addresses = py::list(front_addresses);
    // A repeated address is probed each time it occurs but has one entry, which keeps its first
    // place and its last result.
    py::dict latencies;  // insertion ordered: address -> latency
    // Half a second beyond the connect timeout (2.5 s for the default 2.0) lets a probe that times
    // out still report.
    const double join_deadline = timeout + 0.5;
    const size_t n = py::len(addresses);

    // With 25 addresses and max_workers 10 the chunks are 0-9, 10-19 and 20-24; each is fully
    // joined before the next starts.
    for (size_t chunk = 0; chunk < n; chunk += static_cast<size_t>(max_workers)) {
        struct Probe {
            py::object thread, address, queue;
        };
        std::vector<Probe> probes;
        const size_t end = std::min(n, chunk + static_cast<size_t>(max_workers));
        for (size_t i = chunk; i < end; ++i) {
            py::object address = addresses[i];
            auto [host_name, port] = parse_addr(address);
            // One queue per probe, so a late result cannot be taken for another address's.
            py::object q = host().queue.attr("Queue")();
            py::object thread = host().threading.attr("Thread")(
                py::arg("target") = py::handle(measure_latency_function()),
                py::arg("args") = py::make_tuple(host_name, port, timeout, q), py::arg("daemon") = true);
            thread.attr("start")();
            probes.push_back({thread, address, q});
        }
        for (Probe& p : probes) {
            p.thread.attr("join")(join_deadline);
            // The connect timeout does not bound a name lookup, so a probe can outlast the join.
            // It is left running; being a daemon, it does not hold up interpreter exit.
            if (p.thread.attr("is_alive")().cast<bool>()) {
                latencies[p.address] = infinity();
                continue;
            }
            try {
                latencies[p.address] = p.queue.attr("get_nowait")();
            } catch (py::error_already_set& e) {
                // A probe that ended without putting a value leaves its queue empty and counts as
                // unreachable.
                if (!e.matches(host().queue_Empty)) throw;
                latencies[p.address] = infinity();
            }
        }
    }

    py::list kept;
    for (auto item : latencies) {
        if (item.second.cast<double>() != infinity()) kept.append(py::make_tuple(item.first, item.second));
    }
    if (py::len(kept) == 0) {
        PyErr_SetString(PyExc_RuntimeError, kNoFront);
        throw py::error_already_set();
    }
    // Python's sort is stable and compares only the latency, so equal times keep the order of the
    // input.
    py::object builtins_sorted = py::module_::import("builtins").attr("sorted");
    py::object second = py::module_::import("operator").attr("itemgetter")(1);
    return builtins_sorted(kept, py::arg("key") = second);
}

namespace {

py::list select_fastest_front_function(PyObject*, methods::Args a) {
    const double timeout = PyFloat_AsDouble(a[1]);
    // -1.0 is also a legal conversion result, so only the pending error tells a failure apart.
    if (timeout == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const long max_workers = PyLong_AsLong(a[2]);
    if (max_workers == -1 && PyErr_Occurred()) throw py::error_already_set();
    return select_fastest_front(py::reinterpret_borrow<py::object>(a[0]), timeout, max_workers);
}

using methods::arg;
using methods::opt;

// The header repeats the defaults 2.0 and 10 for C++ callers; change both together.
constexpr methods::Row kFrontSelectionRows[] = {
    {"_measure_latency",
     methods::method<measure_latency>,
     {arg("host"), arg("port"), arg("timeout_sec"), arg("q")},
     "One timed TCP connect; puts the latency in ms (inf on any error) on q."},
    {"select_fastest_front",
     methods::method<select_fastest_front_function>,
     {arg("front_addresses"), opt("timeout", 2.0), opt("max_workers", 10)},
     "自动选择 TCP 连接延迟最低的 CTP 前置地址"},
};

}  // namespace

extern const methods::Table front_selection_functions{kFrontSelectionRows};

}  // namespace fxlink::fronts
