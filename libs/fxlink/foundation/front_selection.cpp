#include "foundation/front_selection.h"

#include <limits>
#include <vector>

#include "foundation/host.h"

namespace py = pybind11;

namespace fxlink::fronts {
namespace {

constexpr const char kNoFront[] = "所有前置地址均无法连接，请检查网络或地址有效性。";

PyObject* g_measure_latency = nullptr;  // the module-level function run by each probe thread (kept for life)

double infinity() { return std::numeric_limits<double>::infinity(); }

// One timed TCP connect; puts exactly one value on q: milliseconds or +inf.
void measure_latency(py::object host_name, py::object port, py::object timeout_sec, py::object q) {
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
    py::list parts = text.attr("split")(":", 1);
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
    py::dict latencies;  // insertion ordered: address -> latency
    const double join_deadline = timeout + 0.5;
    const size_t n = py::len(addresses);

    for (size_t chunk = 0; chunk < n; chunk += static_cast<size_t>(max_workers)) {
        struct Probe {
            py::object thread, address, queue;
        };
        std::vector<Probe> probes;
        const size_t end = std::min(n, chunk + static_cast<size_t>(max_workers));
        for (size_t i = chunk; i < end; ++i) {
            py::object address = addresses[i];
            auto [host_name, port] = parse_addr(address);
            py::object q = host().queue.attr("Queue")();
            py::object thread = host().threading.attr("Thread")(
                py::arg("target") = py::handle(g_measure_latency),
                py::arg("args") = py::make_tuple(host_name, port, timeout, q), py::arg("daemon") = true);
            thread.attr("start")();
            probes.push_back({thread, address, q});
        }
        for (Probe& p : probes) {
            p.thread.attr("join")(join_deadline);
            if (p.thread.attr("is_alive")().cast<bool>()) {
                latencies[p.address] = infinity();
                continue;
            }
            try {
                latencies[p.address] = p.queue.attr("get_nowait")();
            } catch (py::error_already_set& e) {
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
    py::object builtins_sorted = py::module_::import("builtins").attr("sorted");
    py::object second = py::module_::import("operator").attr("itemgetter")(1);
    return builtins_sorted(kept, py::arg("key") = second);
}

void install_measure_latency(py::module_& module) {
    py::object fn = py::cpp_function(measure_latency, py::name("_measure_latency"), py::scope(module), py::arg("host"),
                                     py::arg("port"), py::arg("timeout_sec"), py::arg("q"),
                                     "One timed TCP connect; puts the latency in ms (inf on any error) on q.");
    g_measure_latency = fn.inc_ref().ptr();
    module.attr("_measure_latency") = fn;
}

void install_select_fastest_front(py::module_& module) {
    module.attr("select_fastest_front") = py::cpp_function(
        [](py::object front_addresses, double timeout, long max_workers) {
            return select_fastest_front(front_addresses, timeout, max_workers);
        },
        py::name("select_fastest_front"), py::scope(module), py::arg("front_addresses"), py::arg("timeout") = 2.0,
        py::arg("max_workers") = 10, "自动选择 TCP 连接延迟最低的 CTP 前置地址");
}

}  // namespace fxlink::fronts
