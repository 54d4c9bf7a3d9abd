#include "trader/returns/account_after_fills.h"

#include <algorithm>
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
#include "trader/positions/detail_index.h"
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
    num::Sum close_profit{num::zero_float()}, position_profit{num::zero_float()}, float_profit{num::zero_float()},
        option_value{num::zero_float()};
};

// One detail's terms, with its fields read by `Fields` (from the record or
// from the session's detail index) and its instrument's record as the table
// holds it, in the order the plain reading takes them.
// `close_profit` false: the close profit is summed apart.
template <class Fields>
void add_detail_of(TraderSession& st, DetailSums& s, const Fields& d, PyObject* instrument, bool option,
                   bool close_profit = true) {
    py::object instrument_id = d.instrument_id();
    py::object volume_value = d.volume();
    const long long volume = PyLong_AsLongLong(volume_value.ptr());
    if (volume == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!option) {
        if (close_profit) s.close_profit.add(d.close_profit_by_date());
        if (volume > 0) d.add_profits(s.position_profit, s.float_profit);
        return;
    }
    if (volume <= 0) return;
    py::object price = positions::quoted_option_price(st, instrument_id.ptr());
    if (!price) price = d.settlement_price();
    py::handle sign(positions::sign_of_direction(d.direction().ptr()));
    py::object lots = num::mul(volume_value, field(instrument, keys::VolumeMultiple));
    s.option_value.add(num::mul(num::mul(lots, price), sign));
    s.float_profit.add(num::mul(num::mul(lots, num::sub(price, d.open_price())), sign));
}

// The same with the instrument looked up in the table (a missing one raises
// KeyError).
template <class Fields>
void add_detail(TraderSession& st, DetailSums& s, const Fields& d) {
    py::object instrument = field(st.ProductPropertyDict.ptr(), d.instrument_id().ptr());
    add_detail_of(st, s, d, instrument.ptr(), records::is_option(instrument.ptr()));
}

struct RecordTerms {
    PyObject* d;
    py::object instrument_id() const { return field(d, keys::InstrumentID); }
    py::object volume() const { return field(d, keys::Volume); }
    py::object close_profit_by_date() const { return field(d, keys::CloseProfitByDate); }
    py::object position_profit_by_date() const { return field(d, keys::PositionProfitByDate); }
    py::object position_profit_by_trade() const { return field(d, keys::PositionProfitByTrade); }
    py::object settlement_price() const { return field(d, keys::SettlementPrice); }
    py::object direction() const { return field(d, keys::Direction); }
    py::object open_price() const { return field(d, keys::OpenPrice); }
    void add_profits(num::Sum& by_date, num::Sum& by_trade) const {
        by_date.add(position_profit_by_date());
        by_trade.add(position_profit_by_trade());
    }
};

struct IndexedTerms {
    const positions::IndexedDetail& d;
    py::object instrument_id() const { return positions::needed(d.instrument_id, keys::InstrumentID); }
    py::object volume() const { return positions::needed(d.volume.value, keys::Volume); }
    py::object close_profit_by_date() const {
        return positions::needed(d.close_profit_by_date.value, keys::CloseProfitByDate);
    }
    py::object position_profit_by_date() const {
        return positions::needed(d.profit_by_date.value, keys::PositionProfitByDate);
    }
    py::object position_profit_by_trade() const {
        return positions::needed(d.profit_by_trade.value, keys::PositionProfitByTrade);
    }
    py::object settlement_price() const { return positions::needed(d.settlement_price.value, keys::SettlementPrice); }
    py::object direction() const { return positions::needed(d.direction, keys::Direction); }
    py::object open_price() const { return positions::needed(d.open_price.value, keys::OpenPrice); }
    // The numbers as the index holds them (no look at the objects).
    void add_profits(num::Sum& by_date, num::Sum& by_trade) const {
        positions::needed(d.profit_by_date.value, keys::PositionProfitByDate);
        positions::add_number(by_date, d.profit_by_date);
        positions::needed(d.profit_by_trade.value, keys::PositionProfitByTrade);
        positions::add_number(by_trade, d.profit_by_trade);
    }
};

// The sums over every detail, in the book's order: through the session's
// detail index (what it holds of each detail unchanged since it was read),
// or over the records themselves while another scan holds the index.
DetailSums sum_details(TraderSession& st) {
    DetailSums s;
    positions::DetailReads reads(st);
    if (positions::DetailIndex* index = reads.index()) {
        // The close profit counts every detail, the closed ones too: the
        // index keeps its fold and takes it up from the first that changed.
        s.close_profit = num::Sum(index->close_profit(st));
        // The other sums count only details with volume, none of them settled:
        // the index's fold of the profits up to its first detail it could not
        // take, then each open detail from there. The instruments' kinds as
        // the index keeps them (tested once per check), not looked up again
        // for every detail of every fill.
        const positions::DetailIndex::ProfitFold fold = index->profit_fold(st);
        if (fold.any) {
            s.position_profit = num::Sum(py::float_(fold.position_profit));
            s.float_profit = num::Sum(py::float_(fold.float_profit));
        }
        const std::vector<std::size_t>& open = index->open();
        for (auto it = std::lower_bound(open.begin(), open.end(), fold.stop); it != open.end(); ++it) {
            const std::size_t at = *it;
            positions::IndexedDetail& d = index->details()[at];
            positions::needed(d.instrument_id, keys::InstrumentID);
            PyObject* instrument = nullptr;
            const positions::InstrumentKind kind = index->kind_of(st, d, instrument);
            if (kind == positions::InstrumentKind::Missing)
                add_detail(st, s, IndexedTerms{d});
            else
                add_detail_of(st, s, IndexedTerms{d}, instrument, kind == positions::InstrumentKind::Option, false);
        }
        return s;
    }
    py::list details = py::reinterpret_steal<py::list>(PyDict_Values(st.PositionDetailDict.ptr()));
    if (!details) throw py::error_already_set();
    for (py::handle d : details) add_detail(st, s, RecordTerms{d.ptr()});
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
        cost.commission = py::float_(
            rates::trade_commission(b.self, instrument_id.ptr(), field(trade, keys::TradeID).ptr(), true, true));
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
    py::object option_value = sums.option_value.result();
    set_field(account, keys::CloseProfit, sums.close_profit.result());
    set_field(account, keys::PositionProfit, sums.position_profit.result());
    set_field(account, keys::float_profit, sums.float_profit.result());
    set_field(account, keys::option_value, option_value);
    set_field(account, keys::OptionValue, option_value);
    positions::derive_account_figures(account);
    set_field(account, keys::local_timestamp, py::float_(b.arrival));
    push_copy(st, keys::account, account);
    return true;
}

}  // namespace fxlink::trader::returns
