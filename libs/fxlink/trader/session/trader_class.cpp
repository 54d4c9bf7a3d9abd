// TraderApi, member by member: each line installs one concern's methods,
// callbacks, worker bodies or attributes, in this order. A member is
// installed once (a second install of a name is refused at import); a real
// worker body takes the line of its stand-in.
#include "trader/session/trader_class.h"

#include "records/empty_levels.h"
#include "trader/combinations/comb_action_insert.h"
#include "trader/combinations/comb_action_positions.h"
#include "trader/combinations/comb_legs.h"
#include "trader/combinations/comb_pairs.h"
#include "trader/combinations/comb_position.h"
#include "trader/combinations/instrument_catalogue.h"
#include "trader/combinations/option_chains.h"
#include "trader/combinations/spread_price.h"
#include "trader/orders/order_cancellation.h"
#include "trader/orders/order_frame_lookups.h"
#include "trader/orders/order_lookups.h"
#include "trader/orders/order_placement.h"
#include "trader/orders/order_risk.h"
#include "trader/orders/order_risk_frame.h"
#include "trader/orders/price_checks.h"
#include "trader/orders/price_tick.h"
#include "trader/orders/trades_of_order.h"
#include "trader/positions/copied_position.h"
#include "trader/positions/detail_profit_frame.h"
#include "trader/positions/frame_filter.h"
#include "trader/positions/frame_position.h"
#include "trader/positions/position_builder.h"
#include "trader/positions/position_views.h"
#include "trader/positions/quote_processor.h"
#include "trader/rates/fill_ordering.h"
#include "trader/rates/frozen_commission.h"
#include "trader/rates/frozen_frames.h"
#include "trader/rates/frozen_margin.h"
#include "trader/rates/frozen_positions.h"
#include "trader/rates/option_costs.h"
#include "trader/rates/position_margin.h"
#include "trader/rates/rate_queries.h"
#include "trader/rates/snapshot_queries.h"
#include "trader/rates/trade_commission.h"
#include "trader/rates/trade_commission_frames.h"
#include "trader/responses/book_frames.h"
#include "trader/responses/frame_helpers.h"
#include "trader/responses/instrument_cache_file.h"
#include "trader/responses/response_processor.h"
#include "trader/responses/snapshot_writer.h"
#include "trader/returns/order_return_processor.h"
#include "trader/returns/trade_return_processor.h"
#include "trader/session/answer_routing.h"
#include "trader/session/api_wrappers.h"
#include "trader/session/callback_adapter.h"
#include "trader/session/code_tables.h"
#include "trader/session/command_table.h"
#include "trader/session/command_threads.h"
#include "trader/session/connect_watchdog.h"
#include "trader/session/connection_callbacks.h"
#include "trader/session/construction.h"
#include "trader/session/fatal_error_shutdown.h"
#include "trader/session/forwarding_callbacks.h"
#include "trader/session/informational_callbacks.h"
#include "trader/session/order_sender.h"
#include "trader/session/position_snapshot.h"
#include "trader/session/query_sender.h"
#include "trader/session/request_builder.h"
#include "trader/session/request_results.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader {

void install_trader_api(py::handle cls) {
    // The session: construction, its state as attributes, the class's tables.
    install_construction(cls);           // __init__
    install_session_attributes(cls);     // the descriptors of the C++ state (_OrderDict, _is_login, ...)
    install_book_frame_attributes(cls);  // _OrderData, _TradeData, ... built when read
    install_code_tables(cls);            // DIRECTION, OFFSET, CombDirection
    install_command_table(cls);          // interns the command tables' texts

    // The CTP trader API, always through the API guard.
    install_api_wrappers(cls);  // _RegisterFront ... _Init, _Join, _GetTradingDay, _GetFrontInfo, Release

    // Callbacks, on the CTP library's thread.
    methods::install(cls, callback_adapter_methods);  // to_dict
    install_forwarding_callbacks(cls);     // the answer and return callbacks (OnRspQry..., OnRtnOrder, ...)
    install_connection_callbacks(cls);     // OnFrontConnected, OnFrontDisconnected, OnHeartBeatWarning
    install_informational_callbacks(cls);  // notices, bulletins, ...; ReqExecOrderInsert

    // The request pipeline.
    install_request_builder(cls);   // sendreq, _local_req
    install_blocking_request(cls);  // _blocking_request
    install_query_sender(cls);      // worker _whilereq; _answer_wait
    install_order_sender(cls);      // worker _whilereq_order

    // Answers and what they feed.
    responses::install_response_processor(cls);      // worker _checkrsp
    install_answer_routing(cls);                     // ReqBack
    responses::install_frame_helpers(cls);           // sort_by_datetime, sort_by_date, align_and_vstack
    responses::install_instrument_cache_clock(cls);  // _clock, read by the instrument cache's staleness test
    responses::install_snapshot_writer(cls);         // worker _save_data

    // Returns and quotes.
    returns::install_order_return_processor(cls);  // worker _checkOnRtnOrder
    returns::install_trade_return_processor(cls);  // worker _checkOnRtnTrade; _trade_order_wait
    positions::install_quote_processor(cls);       // worker _NewQuote

    // Client commands.
    install_command_threads(cls);  // workers _ReqOperation, _OrderOperation

    // Orders.
    orders::install_order_lookups(cls);        // get_symbol_order, get_symbol_trade, get_id_order, get_order_of_trade
    orders::install_order_frame_lookups(cls);  // get_symbol_trade2, get_symbol_order2, get_trade_of_order2
    orders::install_trades_of_order(cls);      // get_trade_of_order
    orders::install_order_risk(cls);           // get_order_risk
    orders::install_order_risk_frame(cls);     // get_order_risk2
    orders::install_price_tick(cls);           // is_multiple_of_decimal
    orders::install_price_checks(cls);         // check_price
    orders::install_order_placement(cls);      // insert_order, _insert_order_checks
    orders::install_order_cancellation(cls);   // cancel_order
    records::install_volume_zero(cls);         // _volume_zero

    // Positions and the account.
    positions::install_position_builder(cls);     // _get_position
    positions::install_position_views(cls);       // get_position, get_position_ctp, get_account
    positions::install_frame_position(cls);       // _get_position2
    positions::install_copied_position(cls);      // _get_position3
    positions::install_detail_profit_frame(cls);  // _calculate_positiondetail
    methods::install(cls, positions::frame_filter_methods);  // filter_with_auto_cast
    combinations::install_spread_price(cls);      // spread_price

    // Combinations.
    combinations::install_comb_position(cls);  // get_comb_position, _get__comb_position

    // Combination actions (their returns: the order-return processor).
    combinations::install_comb_action_insert(cls);     // insert_comb_action
    combinations::install_comb_legs(cls);              // qry_comb_leg
    combinations::install_comb_action_positions(cls);  // get_comb_action_pos
    combinations::install_comb_pairs(cls);             // qry_symbol_comb_uncomb

    // The instrument catalogue and option chains.
    combinations::install_instrument_catalogue(cls);  // get_symbols_info, get_symbol_info
    methods::install(cls, combinations::option_chain_methods);  // get_symbol_option
    methods::install(cls, combinations::option_pick_methods);   // get_option

    // Rates, margins, commissions and frozen funds.
    rates::install_rate_queries(cls);             // get_symbol_marginrate, get_symbol_commission,
                                                  // get_option_marginrate, get_option_commission
    rates::install_snapshot_queries(cls);         // get_quote, get_market_data, get_account_ctp
    rates::install_option_costs(cls);             // get_option_royalty, get_option_magin
    rates::install_position_margin(cls);          // get_pos_margin
    rates::install_frozen_positions(cls);         // get_frozen_pos
    rates::install_frozen_margin(cls);            // get_frozen_margin
    rates::install_frozen_commission(cls);        // get_frozen_commission
    rates::install_frozen_frames(cls);            // get_frozen_pos2, get_frozen_margin2, get_frozen_commission2
    rates::install_trade_commission(cls);         // get_trade_commission, _calculate_trade_commission
    rates::install_trade_commission_frames(cls);  // get_trade_commission2, _calculate_trade_commission2
    rates::install_fill_ordering(cls);            // sort_by_datetime_and_tradeid

    // Supervision and the end of the session.
    install_connect_watchdog(cls);      // worker init_notify; _connect_wait
    install_fatal_error_shutdown(cls);  // worker exception_thread_td
    install_position_snapshot(cls);     // log_json
}

}  // namespace fxlink::trader
