// The members of the two backtest session classes, installed in this order.
#include "backtest/answer_routing.h"
#include "backtest/command_thread.h"
#include "backtest/construction.h"
#include "backtest/frozen_funds.h"
#include "backtest/idle_workers.h"
#include "backtest/md_session.h"
#include "backtest/order_entry.h"
#include "backtest/position_views.h"
#include "backtest/quote_lookup.h"
#include "backtest/quote_thread.h"
#include "backtest/rate_lookups.h"
#include "backtest/replay_feeder.h"
#include "backtest/session_attributes.h"
#include "backtest/snapshot_writer.h"
#include "foundation/class_registry.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

void install_trader(py::handle cls) {
    install_attributes(cls);
    install_construction(cls);
    install_answer_routing(cls);
    install_request_stub(cls);
    install_idle_workers(cls);
    install_worker_reports(cls);
    install_command_thread(cls);
    install_rate_lookups(cls);
    install_option_costs(cls);
    install_frozen_funds(cls);
    install_quote_lookup(cls);
    install_position_views(cls);
    install_quote_thread(cls);
    install_replay_feeder(cls);
    install_order_entry(cls);
    install_snapshot_writer(cls);
}

const classes::Registration trader_registration("TraderBackTestApi", "backtest", install_trader);
const classes::Registration md_registration("MdBackTestApi", "backtest", install_md_session);

}  // namespace
}  // namespace fxlink::backtest
