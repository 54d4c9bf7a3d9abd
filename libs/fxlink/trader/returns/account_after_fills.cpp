#include "trader/returns/account_after_fills.h"

#include <vector>

#include "records/instrument_kind.h"
#include "records/keys/account.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/python_numbers.h"
#include "trader/positions/account_figures.h"
#include "trader/rates/frozen_commission.h"
#include "trader/rates/frozen_margin.h"
#include "trader/rates/position_margin.h"
#include "trader/rates/trade_commission.h"
#include "trader/session/answer_routing.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::returns {
namespace {

namespace num = records::numbers;

bool older_than(TraderSession& st, double arrival) {
    py::object stamp = field(st.AccountDict, keys::local_timestamp);
    py::float_ at(arrival);
    return num::less(stamp.ptr(), at.ptr());
}

struct FillCosts {
    py::object commission;  // per fill, in pending order
    py::object premium;     // an option fill's Volume × VolumeMultiple × Price, else None
    bool bought = false;
};

// Closed and open profits and the option value over every detail.
struct DetailSums {
    py::object close_profit = py::float_(0.0), position_profit = py::float_(0.0), float_profit = py::float_(0.0),
               option_value = py::float_(0.0);
};

DetailSums sum_details(TraderSession& st) {
    DetailSums s;
    py::list details = py::reinterpret_steal<py::list>(PyDict_Values(st.PositionDetailDict.ptr()));
    if (!details) throw py::error_already_set();
    for (py::handle d : details) {
        py::object instrument_id = field(d, keys::InstrumentID);
        py::object instrument = field(st.ProductPropertyDict.ptr(), instrument_id.ptr());
        const long long volume = count_of(d.ptr(), keys::Volume);
        if (!records::is_option(instrument.ptr())) {
            s.close_profit = num::add(s.close_profit, field(d, keys::CloseProfitByDate));
            if (volume > 0) {
                s.position_profit = num::add(s.position_profit, field(d, keys::PositionProfitByDate));
                s.float_profit = num::add(s.float_profit, field(d, keys::PositionProfitByTrade));
            }
            continue;
        }
        if (volume <= 0) continue;
        py::object price = positions::option_mark_price(st, d.ptr(), instrument_id.ptr());
        py::handle sign(positions::direction_sign(d.ptr()));
        py::object lots = num::mul(field(d, keys::Volume), field(instrument, keys::VolumeMultiple));
        s.option_value = num::add(s.option_value, num::mul(num::mul(lots, price), sign));
        s.float_profit =
            num::add(s.float_profit, num::mul(num::mul(lots, num::sub(price, field(d, keys::OpenPrice))), sign));
    }
    return s;
}

}  // namespace

bool recompute_account(Batch& b) {
    TraderSession& st = *b.st;
    {
        DataLock lock(st);
        if (!older_than(st, b.arrival)) return false;
    }
    py::str every("");
    py::float_ frozen_margin(rates::frozen_margin(b.self, every.ptr(), true));
    py::float_ frozen_commission(rates::frozen_commission(b.self, every.ptr(), true));
    py::object position_margin = rates::position_margin(st);
    std::vector<FillCosts> costs;
    for (const PendingFill& f : b.fills) {
        // A fill registered before the latest connection is in the reloaded
        // account already.
        if (!f.applies) continue;
        const py::object& trade = f.record;
        py::object instrument_id = field(trade, keys::InstrumentID);
        FillCosts cost;
        cost.commission =
            py::float_(rates::trade_commission(b.self, instrument_id.ptr(), field(trade, keys::TradeID).ptr(), true));
        py::object instrument = instrument_record(st, instrument_id.ptr());
        if (records::is_option(instrument.ptr())) {
            cost.premium = num::mul(num::mul(field(trade, keys::Volume), field(instrument, keys::VolumeMultiple)),
                                    field(trade, keys::Price));
            cost.bought = is_code(field(trade, keys::Direction).ptr(), '0');
        }
        costs.push_back(cost);
    }

    DataLock lock(st);
    if (!older_than(st, b.arrival)) return false;
    PyObject* account = st.AccountDict.ptr();
    set_field(account, keys::FrozenMargin, frozen_margin);
    set_field(account, keys::FrozenCommission, frozen_commission);
    set_field(account, keys::CurrMargin, position_margin);
    for (const FillCosts& cost : costs) {
        set_field(account, keys::Commission, num::add(field(account, keys::Commission), cost.commission));
        if (!cost.premium) continue;
        py::object cash = field(account, keys::CashIn);
        set_field(account, keys::CashIn, cost.bought ? num::sub(cash, cost.premium) : num::add(cash, cost.premium));
    }
    DetailSums sums = sum_details(st);
    set_field(account, keys::CloseProfit, sums.close_profit);
    set_field(account, keys::PositionProfit, sums.position_profit);
    set_field(account, keys::float_profit, sums.float_profit);
    set_field(account, keys::option_value, sums.option_value);
    set_field(account, keys::OptionValue, sums.option_value);
    positions::derive_account_figures(account);
    set_field(account, keys::local_timestamp, py::float_(b.arrival));
    push_copy(st, keys::account, account);
    return true;
}

}  // namespace fxlink::trader::returns
