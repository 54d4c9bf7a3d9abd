// The plain path of the position builder: properties and rates of one
// instrument of the table, and the scan of its position details.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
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

// The sums of a scan of one instrument's details, kept in its detail index:
// the generations of the details they took (the candidates in the book's
// order), the trading day and volume field they were taken with. A scan
// that finds the same details first, unchanged since read, goes on from
// the sums after them: the same additions in the same order, so the same
// results; the opening fills of a day add their details at the book's end.
struct PlainFold {
    // One side's sums while the scan runs, natively where the values allow
    // (numbers::Sum), from the side's starting values.
    struct Side {
        num::Sum volume, today, margin, cost, position_cost;
        explicit Side(const SideSums& side)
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
    // Every running sum of a scan.
    struct Sums {
        num::Sum margin, exch_margin;
        Side long_sums, short_sums;
    };

    std::vector<std::uint64_t> generations;
    py::object trading_day, volume_key;
    Sums sums;
};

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

// Adds the details from `from` on (`details`: their fields in the book's order).
template <class Fields>
void add_details(TraderSession& st, PyObject* volume_key, PlainFold::Sums& s, const std::vector<Fields>& details,
                 std::size_t from) {
    py::int_ zero(0);
    for (std::size_t i = from; i < details.size(); ++i) {
        const Fields& d = details[i];
        py::object volume = d.volume(volume_key);
        if (!num::less(zero.ptr(), volume.ptr())) continue;
        s.margin.add(d.margin());
        s.exch_margin.add(d.exch_margin());
        PlainFold::Side& side = values::equals(d.direction().ptr(), keys::zero_code) ? s.long_sums : s.short_sums;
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
}

// The position's values from the sums over the instrument's details, marked
// at its latest quote, else at `last_settlement` (its first detail's).
void finish_scan(TraderSession& st, PyObject* instrument_id, const InstrumentSetup& setup, PositionValues& v,
                 const PlainFold::Sums& s, SideSums& long_side, SideSums& short_side,
                 const py::object& last_settlement) {
    v.margin = s.margin.result();
    v.exch_margin = s.exch_margin.result();
    s.long_sums.store(long_side);
    s.short_sums.store(short_side);

    v.pos_long_his = num::sub(v.pos_long, v.pos_long_today);
    long_side.average(v.open_price_long, v.position_price_long);
    v.pos_short_his = num::sub(v.pos_short, v.pos_short_today);
    short_side.average(v.open_price_short, v.position_price_short);

    py::object quote = entry_of(st.Quote.ptr(), instrument_id);
    py::object mark = quote ? mark_price(quote.ptr()) : last_settlement;
    mark_profits(v, mark, mark, setup.volume_multiple);
}

PlainFold::Sums fresh_sums(const PositionValues& v, const SideSums& long_side, const SideSums& short_side) {
    return {num::Sum(v.margin), num::Sum(v.exch_margin), PlainFold::Side(long_side), PlainFold::Side(short_side)};
}

// The sums over the instrument's details (`details`: their fields in the
// book's order).
template <class Fields>
void sum_plain_details(TraderSession& st, PyObject* instrument_id, const InstrumentSetup& setup, PositionValues& v,
                       const std::vector<Fields>& details) {
    py::object last_settlement = details.front().last_settlement_price();
    SideSums long_side{v.pos_long, v.pos_long_today, v.margin_long};
    SideSums short_side{v.pos_short, v.pos_short_today, v.margin_short};
    PlainFold::Sums s = fresh_sums(v, long_side, short_side);
    add_details(st, setup.volume_field.ptr(), s, details, 0);
    finish_scan(st, instrument_id, setup, v, s, long_side, short_side, last_settlement);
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

// The text of an exact str; false for anything else.
bool instrument_text(PyObject* id, std::string& out) {
    if (!PyUnicode_CheckExact(id)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(id, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

// The same through the session's detail index: only the details filed under
// the instrument and those whose InstrumentID must be compared, their
// fields as the index holds them; the sums go on from the index's fold of
// the instrument when its details begin with the ones it took.
void scan_indexed_details(TraderSession& st, DetailIndex& index, PyObject* instrument_id, const InstrumentSetup& setup,
                          PositionValues& v) {
    const std::vector<IndexedDetail>& all = index.details();
    std::vector<IndexedFields> details;
    std::vector<std::uint64_t> generations;
    bool compared = false;
    for (const DetailIndex::Candidate& c : index.candidates(instrument_id, true)) {
        const IndexedDetail& d = all[c.at];
        if (c.compare) {
            compared = true;
            if (!values::equals(IndexedFields{d}.instrument_id(), py::handle(instrument_id))) continue;
        }
        details.push_back(IndexedFields{d});
        generations.push_back(d.generation);
    }
    if (details.empty()) return;
    py::object last_settlement = details.front().last_settlement_price();
    SideSums long_side{v.pos_long, v.pos_long_today, v.margin_long};
    SideSums short_side{v.pos_short, v.pos_short_today, v.margin_short};
    PlainFold::Sums s = fresh_sums(v, long_side, short_side);
    PyObject* volume_key = setup.volume_field.ptr();
    std::string text;
    const bool kept = !compared && instrument_text(instrument_id, text);
    std::size_t from = 0;
    if (kept) {
        auto it = index.plain_folds.find(text);
        if (it != index.plain_folds.end()) {
            const PlainFold& f = *it->second;
            if (f.trading_day.ptr() == st.TradingDay.ptr() && f.volume_key.ptr() == volume_key &&
                f.generations.size() <= generations.size() &&
                std::equal(f.generations.begin(), f.generations.end(), generations.begin())) {
                s = f.sums;
                from = f.generations.size();
            }
        }
    }
    add_details(st, volume_key, s, details, from);
    if (kept) {
        std::shared_ptr<PlainFold>& slot = index.plain_folds[text];
        if (!slot) slot = std::make_shared<PlainFold>(PlainFold{{}, py::object(), py::object(), s});
        slot->generations = std::move(generations);
        slot->trading_day = st.TradingDay;
        slot->volume_key = setup.volume_field;
        slot->sums = s;
    }
    finish_scan(st, instrument_id, setup, v, s, long_side, short_side, last_settlement);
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
