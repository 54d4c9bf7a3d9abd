// TraderApi, member by member: each line installs one concern's methods,
// callbacks, worker bodies or attributes, in this order. A member is
// installed once (a second install of a name is refused at import); a real
// worker body takes the line of its stand-in.
#include "trader/session/trader_class.h"

#include "foundation/daily_log.h"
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
#include "trader/returns/trade_return_frame.h"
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
    using methods::install;

    // The session: construction, its state as attributes, the class's tables.
    install(cls, construction_methods);  // __init__
    install_session_attributes(cls);     // the descriptors of the C++ state (_OrderDict, _is_login, ...)
    install_book_frame_attributes(cls);  // _OrderData, _TradeData, ... built when read
    install_code_tables(cls);            // DIRECTION, OFFSET, CombDirection
    install_command_table(cls);          // interns the command tables' texts

    // The CTP trader API, always through the API guard.
    install(cls, api_wrapper_methods);      // _RegisterFront ... _Init, _Join, _GetTradingDay, _GetFrontInfo, Release
    install(cls, dailylog::flush_methods);  // _flush_log

    // Callbacks, on the CTP library's thread.
    install(cls, callback_adapter_methods);        // to_dict
    install_forwarding_callback_texts(cls);        // their operation texts and routes
    install(cls, forwarding_callback_methods);     // the answer and return callbacks (OnRspQry..., OnRtnOrder, ...)
    install(cls, connection_callback_methods);     // OnFrontConnected, OnFrontDisconnected, OnHeartBeatWarning
    install(cls, informational_callback_methods);  // notices, bulletins, ...; ReqExecOrderInsert

    // The request pipeline.
    install(cls, request_builder_methods);     // sendreq, _local_req
    install(cls, blocking_request_methods);    // _blocking_request
    install_blocking_request_attributes(cls);  // _order_result_wait, _result_wait, _quote_result_wait
    install(cls, query_sender_methods);        // worker _whilereq
    install_query_sender_attributes(cls);      // _answer_wait, _retry_pause, _retry_limit
    install(cls, order_sender_methods);        // worker _whilereq_order

    // Answers and what they feed.
    install(cls, responses::response_processor_methods);  // worker _checkrsp
    install(cls, answer_routing_methods);                 // ReqBack
    install(cls, responses::frame_helper_methods);        // sort_by_datetime, sort_by_date, align_and_vstack
    responses::install_instrument_cache_clock(cls);       // _clock, read by the instrument cache's staleness test
    install(cls, responses::snapshot_writer_methods);     // worker _save_data

    // Returns and quotes.
    install(cls, returns::order_return_processor_methods);  // worker _checkOnRtnOrder
    install(cls, returns::trade_return_processor_methods);  // worker _checkOnRtnTrade
    returns::install_trade_order_wait(cls);                 // _trade_order_wait
    install(cls, positions::quote_processor_methods);       // worker _NewQuote
    positions::install_quote_processor_attributes(cls);     // _account_requery_interval

    // Client commands.
    install(cls, command_thread_methods);  // workers _ReqOperation, _OrderOperation

    // Orders.
    install(cls, orders::order_lookup_methods);  // get_symbol_order, get_symbol_trade, get_id_order, get_order_of_trade
    install(cls, orders::order_frame_lookup_methods);  // get_symbol_trade2, get_symbol_order2, get_trade_of_order2
    install(cls, orders::trades_of_order_methods);     // get_trade_of_order
    install(cls, orders::order_risk_methods);          // get_order_risk
    install(cls, orders::order_risk_frame_methods);    // get_order_risk2
    install(cls, orders::price_tick_methods);          // is_multiple_of_decimal
    install(cls, orders::price_check_methods);         // check_price
    install(cls, orders::order_placement_methods);     // insert_order, _insert_order_checks
    install(cls, orders::order_cancellation_methods);  // cancel_order
    install(cls, records::empty_level_methods);        // _volume_zero

    // Positions and the account.
    install(cls, positions::position_builder_methods);     // _get_position
    install(cls, positions::position_view_methods);        // get_position, get_position_ctp, get_account
    install(cls, positions::frame_position_methods);       // _get_position2
    install(cls, positions::copied_position_methods);      // _get_position3
    install(cls, positions::detail_profit_frame_methods);  // _calculate_positiondetail
    install(cls, positions::frame_filter_methods);         // filter_with_auto_cast
    install(cls, combinations::spread_price_methods);      // spread_price

    // Combinations.
    install(cls, combinations::comb_position_methods);  // get_comb_position, _get__comb_position

    // Combination actions (their returns: the order-return processor).
    install(cls, combinations::comb_action_insert_methods);    // insert_comb_action
    install(cls, combinations::comb_leg_methods);              // qry_comb_leg
    install(cls, combinations::comb_action_position_methods);  // get_comb_action_pos
    install(cls, combinations::comb_pair_methods);             // qry_symbol_comb_uncomb

    // The instrument catalogue and option chains.
    install(cls, combinations::instrument_catalogue_methods);  // get_symbols_info, get_symbol_info
    install(cls, combinations::option_chain_methods);          // get_symbol_option
    install(cls, combinations::option_pick_methods);           // get_option

    // Rates, margins, commissions and frozen funds.
    install(cls, rates::rate_query_methods);              // get_symbol_marginrate, get_symbol_commission,
                                                          // get_option_marginrate, get_option_commission
    install(cls, rates::snapshot_query_methods);          // get_quote, get_market_data, get_account_ctp
    install(cls, rates::option_cost_methods);             // get_option_royalty, get_option_magin
    install(cls, rates::position_margin_methods);         // get_pos_margin
    install(cls, rates::frozen_position_methods);         // get_frozen_pos
    install(cls, rates::frozen_margin_methods);           // get_frozen_margin
    install(cls, rates::frozen_commission_methods);       // get_frozen_commission
    install(cls, rates::frozen_frame_methods);            // get_frozen_pos2, get_frozen_margin2, get_frozen_commission2
    install(cls, rates::trade_commission_methods);        // get_trade_commission, _calculate_trade_commission
    install(cls, rates::trade_commission_frame_methods);  // get_trade_commission2, _calculate_trade_commission2
    install(cls, rates::fill_ordering_methods);           // sort_by_datetime_and_tradeid

    // Supervision and the end of the session.
    install(cls, connect_watchdog_methods);      // worker init_notify
    install_connect_watchdog_attributes(cls);    // _connect_wait
    install(cls, fatal_error_shutdown_methods);  // worker exception_thread_td
    install(cls, position_snapshot_methods);     // log_json
}

}  // namespace fxlink::trader
