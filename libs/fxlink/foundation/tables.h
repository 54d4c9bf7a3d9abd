// The module tables: disconnection reasons, hedge flags, request return codes,
// and the deployment's environment tables read from brokers.json.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::tables {

pybind11::dict make_disconnectedreason();
pybind11::dict make_hedge_flag();
pybind11::dict make_error();

// The two environment tables of the deployment file `brokers.json` in the
// module's directory: {"envs": {...}, "BrokerID_Account": {...}}. No file
// gives two empty tables; a file that does not parse or has malformed entries
// raises RuntimeError naming the file and the fault.
struct Environments {
    pybind11::dict envs;
    pybind11::dict broker_accounts;
};
Environments load_environments(const std::string& libs_dir);

// The path of that file for the module's directory `libs_dir`.
std::string environments_path(const std::string& libs_dir);

// Text of a request return code, "未知错误" for any code not in `error`.
pybind11::str error_text(PyObject* error_table, PyObject* code);

}  // namespace fxlink::tables
