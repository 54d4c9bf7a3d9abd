// The response processor's answer branches, chosen by the exact callback name
// of a ResponseRecord. Each branch lives in the file of its answer kind and
// registers itself at static-initialisation time:
//   const fxlink::trader::responses::BranchRegistration reg("OnRspQryOrder", on_order_answer);
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "trader/session/session_state.h"

namespace fxlink::trader::responses {

// What the response processor's thread keeps while it runs: the session and
// the snapshot file paths formed once when the thread starts.
struct ResponseContext {
    PyObject* self;  // the TraderApi instance (borrowed)
    TraderSession& st;
    std::string product_property_csv;  // {_logfile}/ProductProperty.csv
    std::string positiondetail_csv;    // {_logfile}/positiondetail.csv
    std::string positions_csv;         // {_logfile}/positions.csv
    std::string positioncombine_csv;   // {_logfile}/positioncombine.csv
    std::string order_csv;             // {_logfile}/order.csv
    std::string trade_csv;             // {_logfile}/trade.csv
};

// One answer as the frame hands it to its branch, after the error and empty
// steps (all borrowed from the ResponseRecord).
struct Answer {
    PyObject* record;      // the ResponseRecord
    PyObject* rsp;         // field dict, or None
    PyObject* rsp_info;    // pRspInfo after the general steps (None, CTP's error dict or the empty marker)
    PyObject* request_id;  // nRequestID
    bool is_last;          // bIsLast
    PyObject* kw;          // the adapter's labels (reqfunc, reqoper)
};

// A branch: raises pybind11::error_already_set on failure, which ends the
// response processor (the fatal-error shutdown follows).
using Branch = void (*)(ResponseContext& ctx, const Answer& answer);

struct BranchRegistration {
    BranchRegistration(const char* callback_name, Branch branch);
};

// The branch registered for a callback name, or nullptr.
Branch find_branch(PyObject* callback_name);

}  // namespace fxlink::trader::responses
