/*
 * Builds fresh Python dicts that turn codes and flag names into texts, and reads brokers.json into
 * two tables checked entry by entry. Loading runs from an existence test through raw bytes and
 * JSON parsing to a check of the top-level value; then both tables pass through one template, each
 * with its own list of required keys. Faults in the file's content leave through a single helper
 * that raises RuntimeError with the path in front. Nothing is cached, so a second load reads the
 * file again.
 */
#include "foundation/tables.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/host.h"

namespace py = pybind11;

namespace fxlink::tables {

// The keys are Python ints, so a lookup needs the number and not its text. They form two groups:
// 4097 and 4098 are 0x1001 and 0x1002, while 8193 to 8195 are 0x2001 to 0x2003.
py::dict make_disconnectedreason() {
    py::dict d;
    d[py::int_(4097)] = py::str("网络读失败");
    d[py::int_(4098)] = py::str("网络写失败");
    d[py::int_(8193)] = py::str("接收心跳超时");
    d[py::int_(8194)] = py::str("发送心跳失败");
    d[py::int_(8195)] = py::str("收到错误报文");
    return d;
}

// The values are one-character strings, not numbers: "hedge" gives "3".
py::dict make_hedge_flag() {
    py::dict d;
    d["speculation"] = py::str("1");
    d["arbitrage"] = py::str("2");
    d["hedge"] = py::str("3");
    return d;
}

py::dict make_error() {
    py::dict d;
    d[py::int_(0)] = py::str("发送成功");
    d[py::int_(-1)] = py::str("网络连接失败");
    d[py::int_(-2)] = py::str("未处理请求超过许可数");
    d[py::int_(-3)] = py::str("表示每秒发送请求数超过许可数");
    return d;
}

py::str error_text(PyObject* error_table, PyObject* code) {
    // A null result means either a missing key or a failed lookup, such as an unhashable code, and
    // only the pending error tells them apart. With the table of make_error, -2 finds its text,
    // while -9 has no entry and falls through to the default.
    PyObject* text = PyDict_GetItemWithError(error_table, code);
    if (text == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::str("未知错误");
    }
    // The dict lends its reference; the returned str takes one of its own, so it outlives a change
    // to the table.
    return py::reinterpret_borrow<py::str>(text);
}

namespace {

// Sets the Python error first, because error_already_set picks up the pending one when
// constructed. Being noreturn, it lets callers carry on after a failed check without a return of
// their own.
[[noreturn]] void bad_file(const std::string& path, const std::string& fault) {
    PyErr_Format(PyExc_RuntimeError, "%s: %s", path.c_str(), fault.c_str());
    throw py::error_already_set();
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

// An empty list passes; one item that is not a str fails the whole list.
bool is_text_list(py::handle v) {
    if (!PyList_Check(v.ptr())) return false;
    for (py::handle item : py::reinterpret_borrow<py::list>(v))
        if (!is_text(item)) return false;
    return true;
}

// Checks that every entry of `table` is an object holding `keys` with values
// passing `check`, and copies the table into a plain dict.
template <class Check>
py::dict checked_table(const std::string& path, py::handle data, const char* table_name,
                       std::initializer_list<std::pair<const char*, Check>> keys) {
    py::dict out;
    const int present = PyDict_Contains(data.ptr(), py::str(table_name).ptr());
    if (present < 0) throw py::error_already_set();
    // A table left out of the file is no fault and comes back empty, just as when there is no
    // file.
    if (present == 0) return out;
    py::object table = data[py::str(table_name)];
    if (!PyDict_Check(table.ptr())) bad_file(path, std::string("'") + table_name + "' must be an object");
    for (auto item : py::reinterpret_borrow<py::dict>(table)) {
        std::string name = py::str(item.first);
        if (!PyDict_Check(item.second.ptr()))
            bad_file(path, std::string("entry '") + name + "' of '" + table_name + "' must be an object");
        py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
        // Keys are tested in the order given, so an entry with several faults is reported by the
        // first one.
        for (const auto& [key, check] : keys) {
            if (!entry.contains(key))
                bad_file(path, std::string("entry '") + name + "' of '" + table_name + "' lacks '" + key + "'");
            if (!check(entry[key]))
                bad_file(path,
                         std::string("entry '") + name + "' of '" + table_name + "' has a malformed '" + key + "'");
        }
        // Only the outer dict is new. The entry is the parsed object itself, so keys beyond the
        // required ones stay in it unchecked.
        out[item.first] = entry;
    }
    return out;
}

}  // namespace

std::string environments_path(const std::string& libs_dir) { return libs_dir + "/brokers.json"; }

Environments load_environments(const std::string& libs_dir) {
    Environments result;
    const std::string path = environments_path(libs_dir);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return result;

    std::ifstream in(path, std::ios::binary);
    if (!in) bad_file(path, "cannot be read");
    std::stringstream buffer;
    buffer << in.rdbuf();
    py::object data;
    try {
        // The bytes go in undecoded: json.loads works out UTF-8, UTF-16 or UTF-32 itself, and a
        // decoding failure is reported like any other parse error.
        data = host().json.attr("loads")(py::bytes(buffer.str()));
    } catch (py::error_already_set& e) {
        bad_file(path, std::string("does not parse as JSON: ") + e.what());
    }
    // A file holding just [] is valid JSON but is refused here, before the dict calls in
    // checked_table.
    if (!PyDict_Check(data.ptr())) bad_file(path, "must hold a JSON object");

    using TextCheck = bool (*)(py::handle);
    // Check is spelled out because it cannot be deduced from the nested braces; it also gives both
    // predicates one function pointer type.
    result.envs = checked_table<TextCheck>(path, data, "envs",
                                           {{"td", is_text},
                                            {"md", is_text},
                                            {"user_id", is_text},
                                            {"password", is_text},
                                            {"broker_id", is_text},
                                            {"authcode", is_text},
                                            {"appid", is_text},
                                            {"user_product_info", is_text}});
    // Here the two front addresses are lists of texts, unlike the single texts "td" and "md"
    // above: a bare string is malformed, [] is accepted.
    result.broker_accounts = checked_table<TextCheck>(path, data, "BrokerID_Account",
                                                      {{"BrokerID", is_text},
                                                       {"AuthCode", is_text},
                                                       {"TradeFrontAddr", is_text_list},
                                                       {"MdFrontAddr", is_text_list}});
    return result;
}

}  // namespace fxlink::tables
