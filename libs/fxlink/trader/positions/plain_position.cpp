// The plain path of the position builder: properties and rates of one
// instrument of the table, and the scan of its position details.
#include <vector>

#include "foundation/held_walk.h"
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
#include "trader/positions/detail_index.h"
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

namespace {

// One detail's fields as the scan reads them: from the record, or from what
// the session's detail index holds of it (the same objects while the record
// is unchanged). Each read raises KeyError for a missing key, as the
// record's own [] does.
struct RecordFields {
    PyObject* d;
    py::object get(PyObject* key) const { return required(d, key); }
    py::object instrument_id() const { return get(keys::InstrumentID); }
    py::object volume(PyObject* key) const { return get(key); }
    py::object margin() const { return get(keys::Margin); }
    py::object exch_margin() const { return get(keys::ExchMargin); }
    py::object direction() const { return get(keys::Direction); }
    py::object open_price() const { return get(keys::OpenPrice); }
    py::object open_date() const { return get(keys::OpenDate); }
    py::object last_settlement_price() const { return get(keys::LastSettlementPrice); }
};

struct IndexedFields {
    const IndexedDetail& d;
    py::object instrument_id() const { return needed(d.instrument_id, keys::InstrumentID); }
    py::object volume(PyObject* key) const {
        return needed(key == keys::TimeFirstVolume ? d.first_volume.value : d.volume.value, key);
    }
    py::object margin() const { return needed(d.margin, keys::Margin); }
    py::object exch_margin() const { return needed(d.exch_margin, keys::ExchMargin); }
    py::object direction() const { return needed(d.direction, keys::Direction); }
    py::object open_price() const { return needed(d.open_price.value, keys::OpenPrice); }
    py::object open_date() const { return needed(d.open_date, keys::OpenDate); }
    py::object last_settlement_price() const {
        return needed(d.last_settlement_price.value, keys::LastSettlementPrice);
    }
};

// One side's sums while the scan runs, natively where the values allow
// (numbers::Sum), from the side's starting values.
struct RunningSide {
    num::Sum volume, today, margin, cost, position_cost;
    explicit RunningSide(const SideSums& side)
        : volume(side.volume),
          today(side.today),
          margin(side.margin),
          cost(side.cost),
          position_cost(side.position_cost) {}
    void store(SideSums& side) const {
        side.volume = volume.result();
        side.today = today.result();
        side.margin = margin.result();
        side.cost = cost.result();
        side.position_cost = position_cost.result();
    }
};

// The sums over the instrument's details (`details`: their fields in the
// book's order).
template <class Fields>
void sum_plain_details(TraderSession& st, PyObject* instrument_id, const InstrumentSetup& setup, PositionValues& v,
                       const std::vector<Fields>& details) {
    PyObject* const volume_key = setup.volume_field.ptr();
    py::int_ zero(0);
    py::object last_settlement = details.front().last_settlement_price();
    SideSums long_side{v.pos_long, v.pos_long_today, v.margin_long};
    SideSums short_side{v.pos_short, v.pos_short_today, v.margin_short};
    {
        num::Sum margin(v.margin), exch_margin(v.exch_margin);
        RunningSide long_sums(long_side), short_sums(short_side);
        for (const Fields& d : details) {
            py::object volume = d.volume(volume_key);
            if (!num::less(zero.ptr(), volume.ptr())) continue;
            margin.add(d.margin());
            exch_margin.add(d.exch_margin());
            RunningSide& side = values::equals(d.direction().ptr(), keys::zero_code) ? long_sums : short_sums;
            side.volume.add(volume);
            side.margin.add(d.margin());
            side.cost.add_product(volume, d.open_price());
            if (values::equals(d.open_date(), st.TradingDay)) {
                side.today.add(volume);
                side.position_cost.add_product(volume, d.open_price());
            } else {
                side.position_cost.add_product(volume, d.last_settlement_price());
            }
        }
        v.margin = margin.result();
        v.exch_margin = exch_margin.result();
        long_sums.store(long_side);
        short_sums.store(short_side);
    }

    v.pos_long_his = num::sub(v.pos_long, v.pos_long_today);
    long_side.average(v.open_price_long, v.position_price_long);
    v.pos_short_his = num::sub(v.pos_short, v.pos_short_today);
    short_side.average(v.open_price_short, v.position_price_short);

    py::object quote = entry_of(st.Quote.ptr(), instrument_id);
    py::object mark = quote ? mark_price(quote.ptr()) : last_settlement;
    mark_profits(v, mark, mark, setup.volume_multiple);
}

// The plain walk: every detail's InstrumentID read from the record.
void scan_every_detail(TraderSession& st, PyObject* instrument_id, const InstrumentSetup& setup, PositionValues& v) {
    std::vector<py::object> held;
    std::vector<RecordFields> details;
    for (py::handle record : walks::dict_values(st.PositionDetailDict)) {
        PyObject* detail = record.ptr();
        if (values::equals(required(detail, keys::InstrumentID), py::handle(instrument_id))) {
            details.push_back(RecordFields{detail});
            held.push_back(py::reinterpret_borrow<py::object>(record));
        }
    }
    if (details.empty()) return;
    sum_plain_details(st, instrument_id, setup, v, details);
}

// The same through the session's detail index: only the details filed under
// the instrument and those whose InstrumentID must be compared, their
// fields as the index holds them.
void scan_indexed_details(TraderSession& st, DetailIndex& index, PyObject* instrument_id, const InstrumentSetup& setup,
                          PositionValues& v) {
    const std::vector<IndexedDetail>& all = index.details();
    std::vector<IndexedFields> details;
    for (const DetailIndex::Candidate& c : index.candidates(instrument_id, true)) {
        const IndexedDetail& d = all[c.at];
        if (c.compare && !values::equals(IndexedFields{d}.instrument_id(), py::handle(instrument_id))) continue;
        details.push_back(IndexedFields{d});
    }
    if (details.empty()) return;
    sum_plain_details(st, instrument_id, setup, v, details);
}

}  // namespace

void scan_plain_details(TraderSession& st, PyObject* instrument_id, const InstrumentSetup& setup, PositionValues& v) {
    DataLock lock(st);
    DetailReads reads(st);
    if (reads.index() != nullptr)
        scan_indexed_details(st, *reads.index(), instrument_id, setup, v);
    else
        scan_every_detail(st, instrument_id, setup, v);
}

}  // namespace fxlink::trader::positions
