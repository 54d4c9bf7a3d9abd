// The response processor's answer branches, chosen by the exact callback name
// of a ResponseRecord. Each branch lives in the file of its answer kind; the
// table of answer_branches.cpp names the branch of every callback, for the
// live session and for the backtest session. A branch both sessions share
// takes their differences from the AnswerRules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "trader/session/pipeline_state.h"

namespace fxlink::trader::responses {

// How an instrument answer's day counts are taken: whole calendar days from
// today's date (live), or whole days rounded down from now to the date at
// 00:00, -1 on the expiry day itself (backtest).
enum class DayCount { Calendar, FromNow };

// Where the live and the backtest response processors differ.
struct AnswerRules {
    bool backtest;  // the backtest column of the branch table

    // The frame. The error line shows ",bIsLast:"; its parameter is the
    // RequestRecord of the query in flight (live) or the one under the
    // answer's number when that is the current counter _nRequestID, not 0
    // (backtest). A failed combination action logs its fields too. An empty
    // last answer gets the empty marker as pRspInfo (live) or keeps its own
    // (backtest), and its line shows the RequestRecord of the query in
    // flight (live), or the one under its number, else the one under the
    // counter (backtest).
    bool error_line_shows_last;
    bool error_request_by_counter;
    bool comb_action_error_line;
    bool marks_empty_answers;
    bool empty_request_by_counter;

    // The instrument table: the cache's two boundaries of the day (hours),
    // the day counts, and whether the month's last day and the class are
    // added too.
    int cache_night_hour;
    int cache_day_hour;
    DayCount day_count;
    bool instrument_extra_fields;

    // The settlement confirmation clears the detail books and queues five
    // book queries (live), or keeps them and queues the account query too
    // (backtest).
    bool confirm_clears_details;
    bool confirm_queues_account;

    // Details: the sort also by Direction (live); the start-up follow-ups
    // include market snapshots and the account query (live); the last answer
    // pushes the whole _Position (backtest) or its instrument's view (live).
    bool detail_sort_by_direction;
    bool detail_follow_ups_with_snapshots;
    bool pushes_all_positions;

    // Positions: a margin sum over no record is 0.0 (live) or 0 (backtest);
    // the line shows the request; a start-up answer subscribes the held
    // instruments (live); a spread id's view is made current (backtest).
    bool float_margin_sums;
    bool position_line_shows_request;
    bool subscribes_held_instruments;
    bool refreshes_spread_view;

    // Combination details: stored only for listed combinations (backtest);
    // raise _ComTradeID (live); sorted by OpenDate and ComTradeID (backtest)
    // or OpenDate, TradeID, ComTradeID and Direction (live).
    bool listed_combinations_only;
    bool raises_com_trade_id;

    // Orders: a record without a trade list ("a" aside: a new order) gets
    // [] before the lookup (backtest).
    bool new_orders_get_empty_trades;

    // Rates: an empty last answer gives a QueryResult of integer 0s
    // (backtest) or none (live).
    bool empty_rates_answer_zeros;
};

// The rules of each session.
extern const AnswerRules kLiveRules;
extern const AnswerRules kBacktestRules;

// What the response processor's thread keeps while it runs: the session and
// the snapshot file paths formed once when the thread starts.
struct ResponseContext {
    PyObject* self;  // the session instance (borrowed)
    PipelineState& st;
    const AnswerRules& rules;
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

// The branch of a callback name in the table's column of the live or the
// backtest session, or nullptr. Never sets an error.
Branch find_branch(PyObject* callback_name, bool backtest = false);

// The response processor's body for the session of `st`: takes every record
// of _sendOnRspqueue until the StopSentinel. Raises
// pybind11::error_already_set.
void run_response_processor(PipelineState& st, const AnswerRules& rules);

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
void on_trading_account_backtest(ResponseContext& ctx, const Answer& answer);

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
void on_snapshot_answer_backtest(ResponseContext& ctx, const Answer& answer);

// rate_answers.cpp
void on_margin_rate(ResponseContext& ctx, const Answer& answer);
void on_commission_rate(ResponseContext& ctx, const Answer& answer);
void on_option_cost(ResponseContext& ctx, const Answer& answer);
void on_option_commission(ResponseContext& ctx, const Answer& answer);
void on_broker_trading_params(ResponseContext& ctx, const Answer& answer);

}  // namespace fxlink::trader::responses
