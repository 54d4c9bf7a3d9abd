// What an option costs in a backtest: premium and seller's margin per lot,
// and the option forms of MarginRates and CommissionRates, from the option's
// instrument-table entry. An entry without them gets the zero forms (with
// `block` a log line says the rates are missing); no request is ever sent.
#include <string>

#include "backtest/mapping_access.h"
#include "backtest/method_calls.h"
#include "backtest/rate_lookups.h"
#include "foundation/time_stamps.h"
#include "records/keys/codes.h"
#include "records/keys/instruments.h"
#include "records/keys/rates.h"
#include "records/rate_records.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

// Only writes a log line: nothing is raised, and the callers still return their zeros. str() is
// applied to the id, so it need not be text.
void log_missing(BacktestSession& st, PyObject* id, const char* what) {
    session_log(st, stamps::long_form() + " -查询期权" + std::string(py::str(id)) + what + "\n");
}

// The multiple comes from the option's own table entry: a price of 50 with a VolumeMultiple of 10
// gives a premium of 500 per lot.
py::object premium_of(BacktestSession& st, PyObject* id, PyObject* price) {
    return records::option_premium(price, item(table_entry(st, id), keys::VolumeMultiple));
}

PyObject* option_premium_of(BacktestSession& st, Args a) { return premium_of(st, a[0], a[1]).release().ptr(); }

// a[4] is `block`. The price, underlying price and hedge flag are accepted but not read, so they
// do not change the result.
PyObject* option_margin_rates_of(BacktestSession& st, Args a) {
    return option_margin_rates(st, a[0], flag_arg(a[4])).release().ptr();
}

// Adds the larger of FixedMargin and MiniMargin to the premium: a premium of 500 with 2000 and
// 1200 gives 2500. When the entry has no margin figures both are zero and the result is the
// premium alone.
PyObject* option_margin_of(BacktestSession& st, Args a) {
    py::object premium = premium_of(st, a[0], a[1]);
    py::dict rates = option_margin_rates(st, a[0], flag_arg(a[4]));
    return records::option_margin(a[1], premium, item(rates, keys::FixedMargin), item(rates, keys::MiniMargin))
        .release()
        .ptr();
}

// Here `block` is a[1], not a[4] as in the margin methods, because this row has only two
// parameters.
PyObject* option_commission_rates_of(BacktestSession& st, Args a) {
    return option_commission_rates(st, a[0], flag_arg(a[1])).release().ptr();
}

using methods::arg;
using methods::method;
using methods::opt;

// The functions above read their arguments by position, so a parameter added or moved in a row
// needs the matching index changed there.
constexpr methods::Row kOptionCostRows[] = {
    {"get_option_royalty",
     method<option_premium_of>,
     {arg("InstrumentID"), arg("InputPrice")},
     "TraderBackTestApi.get_option_royalty(self, InstrumentID, InputPrice)\n\n期权一手权利金: 价格乘以合约乘数"},
    {"get_option_marginrate",
     method<option_margin_rates_of>,
     {arg("InstrumentID"), arg("InputPrice"), opt("UnderlyingPrice", 0), opt("HedgeFlag", "1"), opt("block", true)},
     "TraderBackTestApi.get_option_marginrate(self, InstrumentID: str, InputPrice, UnderlyingPrice=0, "
     "HedgeFlag='1', block: bool = True) -> dict\n\n期权保证金参数, 取自合约表"},
    {"get_option_magin",
     method<option_margin_of>,
     {arg("InstrumentID"), arg("InputPrice"), opt("UnderlyingPrice", 0), opt("HedgeFlag", "1"), opt("block", true)},
     "TraderBackTestApi.get_option_magin(self, InstrumentID, InputPrice, UnderlyingPrice=0, HedgeFlag='1', "
     "block: bool = True)\n\n期权卖方一手保证金: 权利金加FixedMargin与MiniMargin中的较大者"},
    {"get_option_commission",
     method<option_commission_rates_of>,
     {opt("InstrumentID", ""), opt("block", true)},
     "TraderBackTestApi.get_option_commission(self, InstrumentID: str = '', block: bool = True) -> dict\n\n"
     "期权手续费率, 取自合约表"},
};

}  // namespace

// The order check calls this with `block` true for each option and again with false for a seller's
// margin, so missing rates are logged once per check and not twice.
py::dict option_margin_rates(BacktestSession& st, PyObject* id, bool block) {
    py::object entry = table_entry(st, id);
    // FixedMargin alone decides that the entry has margin figures. The other four are then read
    // without a test and raise KeyError when absent, so whatever fills an entry must set all five
    // together.
    if (holds(entry, keys::FixedMargin))
        return records::option_margin_rates({item(entry, keys::FixedMargin), item(entry, keys::MiniMargin),
                                             item(entry, keys::Royalty), item(entry, keys::ExchFixedMargin),
                                             item(entry, keys::ExchMiniMargin)});
    // The zeros take the same form as real rates, so option_margin_of can read its two keys
    // without asking which case it got.
    py::int_ zero(0);
    py::dict zeros = records::option_margin_rates({zero, zero, zero, zero, zero});
    if (block) log_missing(st, id, "保证金超时或其他错误,请检查网络");
    return zeros;
}

py::dict option_commission_rates(BacktestSession& st, PyObject* id, bool block) {
    py::object entry = table_entry(st, id);
    // OpenRatioByMoney stands for the whole group in the same way.
    if (holds(entry, keys::OpenRatioByMoney)) return records::copy_group(records::option_commission_keys(), entry);
    // With these zeros an order's fee comes to 0 whatever its price and volume, so missing rates
    // do not stop an order.
    py::dict zeros = records::zero_group(records::option_commission_keys());
    if (block) log_missing(st, id, "手续费超时或其他错误,请检查网络");
    return zeros;
}

extern const methods::Table option_cost_methods{kOptionCostRows};

}  // namespace fxlink::backtest
