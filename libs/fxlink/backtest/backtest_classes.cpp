// TraderBackTestApi and MdBackTestApi, member by member, installed in this
// order.
#include "backtest/backtest_classes.h"

#include "backtest/answer_routing.h"
#include "backtest/book_lookups.h"
#include "backtest/chronological_sort.h"
#include "backtest/comb_position_view.h"
#include "backtest/command_thread.h"
#include "backtest/construction.h"
#include "backtest/detail_profits.h"
#include "backtest/frame_helpers.h"
#include "backtest/frozen_funds.h"
#include "backtest/instrument_catalogue.h"
#include "backtest/md_session.h"
#include "backtest/option_chains.h"
#include "backtest/order_entry.h"
#include "backtest/order_frame_attribute.h"
#include "backtest/order_risk.h"
#include "backtest/position_views.h"
#include "backtest/quote_lookup.h"
#include "backtest/quote_thread.h"
#include "backtest/rate_lookups.h"
#include "backtest/replay_feeder.h"
#include "backtest/request_pipeline.h"
#include "backtest/return_copies.h"
#include "backtest/session_attributes.h"
#include "backtest/snapshot_writer.h"
#include "backtest/trade_commission.h"
#include "foundation/daily_log.h"
#include "trader/combinations/option_chains.h"
#include "trader/positions/frame_filter.h"
#include "trader/returns/trade_return_frame.h"

namespace py = pybind11;

namespace fxlink::backtest {

// Adds the members of the backtest trading session to `cls`, a borrowed handle, one table or
// installer at a time. The command table in command_thread.cpp refers to many of these members by
// name, get_quote and get_order_risk for instance, so a member dropped or renamed here leaves its
// command without an operation, answered None with a log line. Change the member's name and its
// command row together.
void install_trader_backtest_api(py::handle cls) {
    install_attributes(cls);
    install_order_frame_attribute(cls);                 // _OrderData, built when read
    methods::install(cls, construction_methods);        // __init__, _Join
    methods::install(cls, dailylog::flush_methods);     // _flush_log
    // The command thread does not come through this member: it sends its answers with the C++
    // function req_back, so replacing ReqBack on the class leaves their routing as it is.
    methods::install(cls, answer_routing_methods);      // ReqBack
    methods::install(cls, request_stub_methods);        // sendreq
    methods::install(cls, request_pipeline_methods);    // _whilereq, _checkrsp, to_dict
    install_request_pipeline_attributes(cls);           // _answer_wait, _clock
    methods::install(cls, worker_report_methods);       // _exception_thread
    // The loop returns on the StopSentinel, on the session's stop or on the feeder's end probe;
    // commands served after the run go through run_command_after_run instead.
    methods::install(cls, command_thread_methods);      // _ReqOperation
    // Adds no member and ignores `cls`: the wake object and the interned texts are made here, at
    // class build, so that they are ready before a command loop compares messages with them.
    install_command_table(cls);                         // interns the command table's texts
    methods::install(cls, rate_lookup_methods);         // get_symbol_marginrate, get_symbol_commission
    methods::install(cls, option_cost_methods);         // get_option_royalty, get_option_marginrate,
                                                        // get_option_magin, get_option_commission
    methods::install(cls, frozen_fund_methods);         // get_frozen_pos, get_frozen_margin,
                                                        // get_frozen_commission, get_pos_margin
    methods::install(cls, quote_lookup_methods);        // get_quote
    // The row of the get_position command names get_position_ctp as well, so both members have to
    // stay installed.
    methods::install(cls, position_view_methods);       // _get_position, get_position, get_position_ctp, get_account
    methods::install(cls, comb_position_view_methods);  // get_comb_position, _get__comb_position
    methods::install(cls, quote_thread_methods);        // _NewQuote, spread_price
    methods::install(cls, replay_feeder_methods);       // backtest_quote
    methods::install(cls, order_entry_methods);         // insert_order
    methods::install(cls, snapshot_writer_methods);     // _save_data
    // get_order_of_trade has no command row and is reached by a direct call; the other four can
    // also be asked for through Reqqueue.
    methods::install(cls, book_lookup_methods);         // get_symbol_trade, get_symbol_order, get_id_order,
                                                        // get_trade_of_order, get_order_of_trade
    methods::install(cls, frame_helper_methods);        // sort_by_datetime, sort_by_date, align_and_vstack
    methods::install(cls, chronological_sort_methods);  // sort_by_datetime_and_tradeid
    methods::install(cls, trade_commission_methods);    // get_trade_commission, _calculate_trade_commission
    methods::install(cls, order_risk_methods);          // get_order_risk
    methods::install(cls, trader::positions::frame_filter_methods);    // the trading session's filter_with_auto_cast
    methods::install(cls, detail_profit_methods);                      // _calculate_positiondetail
    methods::install(cls, instrument_catalogue_methods);               // get_symbols_info, get_symbol_info
    methods::install(cls, option_chain_methods);                       // get_symbol_option
    // The rows belong to the trading session's code, so a change to them reaches both classes; the
    // get_option command of the backtest ends up here too.
    methods::install(cls, trader::combinations::option_pick_methods);  // the trading session's get_option
    methods::install(cls, order_return_copy_methods);                  // _checkOnRtnOrder
    methods::install(cls, trade_return_copy_methods);                  // _checkOnRtnTrade
    trader::returns::install_trade_order_wait(cls);                    // _trade_order_wait
}

// The quote class needs just two tables, with no ReqBack and no command table; its _flush_log
// comes from the same rows as the trading class's.
void install_md_backtest_api(py::handle cls) {
    methods::install(cls, md_session_methods);
    methods::install(cls, dailylog::flush_methods);  // _flush_log
}

}  // namespace fxlink::backtest
