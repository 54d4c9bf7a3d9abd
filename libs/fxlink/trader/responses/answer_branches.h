// The response processor's answer branches, chosen by the exact callback name
// of a ResponseRecord. Each branch lives in the file of its answer kind; the
// table of answer_branches.cpp names the branch of every callback.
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

// The branch of a callback name in the table, or nullptr. Never sets an error.
Branch find_branch(PyObject* callback_name);

// The branches, by the file that defines them.

// login_chain.cpp
void on_authenticate(ResponseContext& ctx, const Answer& answer);
void on_user_login(ResponseContext& ctx, const Answer& answer);
void on_settlement_info(ResponseContext& ctx, const Answer& answer);
void on_settlement_confirm(ResponseContext& ctx, const Answer& answer);

// instrument_table.cpp
void on_instrument(ResponseContext& ctx, const Answer& answer);
void on_classified_instrument(ResponseContext& ctx, const Answer& answer);

// account_answers.cpp
void on_trading_account(ResponseContext& ctx, const Answer& answer);

// position_answers.cpp
void on_position_answer(ResponseContext& ctx, const Answer& answer);

// position_detail_answers.cpp
void on_position_detail(ResponseContext& ctx, const Answer& answer);

// combination_answers.cpp
void on_combination_detail_answer(ResponseContext& ctx, const Answer& answer);
void on_combination_leg_answer(ResponseContext& ctx, const Answer& answer);

// order_trade_answers.cpp
void on_order_answer(ResponseContext& ctx, const Answer& answer);
void on_trade_answer(ResponseContext& ctx, const Answer& answer);

// snapshot_answers.cpp
void on_snapshot_answer(ResponseContext& ctx, const Answer& answer);

// rate_answers.cpp
void on_margin_rate(ResponseContext& ctx, const Answer& answer);
void on_commission_rate(ResponseContext& ctx, const Answer& answer);
void on_option_cost(ResponseContext& ctx, const Answer& answer);
void on_option_commission(ResponseContext& ctx, const Answer& answer);
void on_broker_trading_params(ResponseContext& ctx, const Answer& answer);

}  // namespace fxlink::trader::responses
