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
#include "trader/positions/frame_filter.h"

namespace py = pybind11;

namespace fxlink::backtest {

void install_trader_backtest_api(py::handle cls) {
    install_attributes(cls);
    install_order_frame_attribute(cls);  // _OrderData, built when read
    install_construction(cls);
    install_answer_routing(cls);
    install_request_stub(cls);
    install_request_pipeline(cls);
    install_worker_reports(cls);
    install_command_thread(cls);
    install_rate_lookups(cls);
    install_option_costs(cls);
    install_frozen_funds(cls);
    install_quote_lookup(cls);
    install_position_views(cls);
    install_comb_position_view(cls);
    install_quote_thread(cls);
    install_replay_feeder(cls);
    install_order_entry(cls);
    install_snapshot_writer(cls);
    install_book_lookups(cls);
    install_frame_helpers(cls);
    install_chronological_sort(cls);
    install_trade_commission(cls);
    install_order_risk(cls);
    trader::positions::install_frame_filter(cls);  // the trading session's own filter_with_auto_cast
    install_detail_profits(cls);
    install_instrument_catalogue(cls);
    install_option_chains(cls);
    install_order_return_copy(cls);
    install_trade_return_copy(cls);
}

void install_md_backtest_api(py::handle cls) { install_md_session(cls); }

}  // namespace fxlink::backtest
