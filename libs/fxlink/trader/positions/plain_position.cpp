// The plain path of the position builder: properties and rates of one
// instrument of the table, and the scan of its position details.
#include <vector>

#include "foundation/values.h"
#include "records/instrument_kind.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/python_numbers.h"
#include "records/quote_fields.h"
#include "trader/positions/book_reads.h"
#include "trader/positions/mark_price.h"
#include "trader/positions/position_parts.h"
#include "trader/positions/unbuildable_instrument.h"
#include "trader/rates/rate_queries.h"
#include "trader/session/request_fields.h"
#include "trader/session/session_log.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace num = records::numbers;

using values::borrowed;

InstrumentSetup plain_setup(PyObject* self, TraderSession& st, PyObject* instrument_id, bool block) {
    InstrumentSetup setup;
    py::object options_type;
    {
        DataLock lock(st);
        py::object record = entry_of(st.ProductPropertyDict.ptr(), instrument_id);
        if (!record) throw UnbuildableInstrument(borrowed(instrument_id), "持仓合约不在合约表中,持仓记录未生成:");
        setup.volume_multiple = required(record.ptr(), keys::VolumeMultiple);
        setup.exchange_id = required(record.ptr(), keys::ExchangeID);
        options_type = required(record.ptr(), keys::OptionsType);
        setup.strike_price = required(record.ptr(), keys::StrikePrice);
    }
    const bool first_volume =
        values::equals(setup.exchange_id.ptr(), keys::DCE) || values::equals(setup.exchange_id.ptr(), keys::GFEX);
    setup.volume_field = borrowed(first_volume ? keys::TimeFirstVolume : keys::Volume);
    setup.ins_class = borrowed(records::option_class(options_type.ptr()));
    if (setup.ins_class.ptr() == keys::FUTURE) {
        setup.strike_price = borrowed(num::nan());
        setup.margin_rates = rates::symbol_margin_rates(self, instrument_id, block);
        setup.commission = rates::symbol_commission_rates(self, instrument_id, block);
        return setup;
    }
    py::object input_price = setup.strike_price;
    py::object quote = locked_entry(st, st.Quote, instrument_id);
    if (quote) input_price = required(quote.ptr(), keys::LastPrice);
    py::int_ underlying(0);
    setup.margin_rates = rates::option_margin_rates(self, instrument_id, input_price.ptr(), underlying.ptr(),
                                                    keys::speculation_code, block);
    setup.commission = rates::option_commission_rates(self, instrument_id, block);
    return setup;
}

void scan_plain_details(TraderSession& st, PyObject* instrument_id, const InstrumentSetup& setup, PositionValues& v) {
    PyObject* const volume_key = setup.volume_field.ptr();
    py::int_ zero(0);
    DataLock lock(st);

    std::vector<py::object> details;
    PyObject *key, *detail;
    Py_ssize_t pos = 0;
    while (PyDict_Next(st.PositionDetailDict.ptr(), &pos, &key, &detail)) {
        py::object held = borrowed(detail);
        if (values::equals(required(detail, keys::InstrumentID), py::handle(instrument_id))) details.push_back(held);
    }
    if (details.empty()) return;

    py::object last_settlement = required(details.front().ptr(), keys::LastSettlementPrice);
    SideSums long_side{v.pos_long, v.pos_long_today, v.margin_long};
    SideSums short_side{v.pos_short, v.pos_short_today, v.margin_short};
    for (const py::object& held : details) {
        PyObject* d = held.ptr();
        py::object volume = required(d, volume_key);
        if (!num::less(zero.ptr(), volume.ptr())) continue;
        v.margin = num::add(v.margin, required(d, keys::Margin));
        v.exch_margin = num::add(v.exch_margin, required(d, keys::ExchMargin));
        SideSums& side = values::equals(required(d, keys::Direction).ptr(), keys::zero_code) ? long_side : short_side;
        side.volume = num::add(side.volume, volume);
        side.margin = num::add(side.margin, required(d, keys::Margin));
        side.cost = num::add(side.cost, num::mul(volume, required(d, keys::OpenPrice)));
        if (values::equals(required(d, keys::OpenDate), st.TradingDay)) {
            side.today = num::add(side.today, volume);
            side.position_cost = num::add(side.position_cost, num::mul(volume, required(d, keys::OpenPrice)));
        } else {
            side.position_cost = num::add(side.position_cost, num::mul(volume, required(d, keys::LastSettlementPrice)));
        }
    }

    v.pos_long_his = num::sub(v.pos_long, v.pos_long_today);
    long_side.average(v.open_price_long, v.position_price_long);
    v.pos_short_his = num::sub(v.pos_short, v.pos_short_today);
    short_side.average(v.open_price_short, v.position_price_short);

    py::object quote = entry_of(st.Quote.ptr(), instrument_id);
    py::object mark = quote ? mark_price(quote.ptr()) : last_settlement;
    mark_profits(v, mark, mark, setup.volume_multiple);
}

}  // namespace fxlink::trader::positions
