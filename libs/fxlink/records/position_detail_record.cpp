/*
 * Turns an opening fill into the dict records of the two detail books and computes the texts those
 * records are keyed by. detail_from_fill and combination_from_fill take most fields straight from
 * the fill and start profits and closed amounts at zero. The key functions read the finished
 * records, and leg_detail_key leads from a combination record to the matching position detail. The
 * three depend on each other's field choice: both builders take OpenDate from the fill's
 * TradingDay, and both detail keys join the same fields in the same order.
 */
#include "records/position_detail_record.h"

#include <string>

#include "foundation/values.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"
#include "records/keys/session.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

std::string text(PyObject* record, PyObject* key) { return values::text_of(values::item(record, key)); }

void copy(py::dict& d, PyObject* fill, PyObject* key) { values::dict_set(d, key, values::item(fill, key)); }

}  // namespace

// With InstrumentID "x1", OpenDate "D", Direction "0", TradeID " 12" and TradeType "#" the key is
// "x1D0 120"; the blank in the TradeID stays.
py::str detail_key(PyObject* detail) {
    std::string type = text(detail, keys::TradeType);
    // Brings the three spellings "", "#" and "0" to one key, so leg_detail_key with "0" finds a
    // detail stored under any of them.
    if (type.empty() || type == "#") type = "0";
    return py::str(text(detail, keys::InstrumentID) + text(detail, keys::OpenDate) + text(detail, keys::Direction) +
                   text(detail, keys::TradeID) + type);
}

// Must join the same fields in the same order as detail_key. A detail and a combination record
// made from one fill of TradeType "4" then give equal keys when `trade_type` is "4".
py::str leg_detail_key(PyObject* combination, const char* trade_type) {
    return py::str(text(combination, keys::InstrumentID) + text(combination, keys::OpenDate) +
                   text(combination, keys::Direction) + text(combination, keys::TradeID) + trade_type);
}

// LegID keeps apart the legs that share a ComTradeID, and TradeID keeps apart several fills of one
// leg.
py::str combination_key(PyObject* combination) {
    return py::str(text(combination, keys::ComTradeID) + text(combination, keys::OpenDate) +
                   text(combination, keys::LegID) + text(combination, keys::TradeID));
}

// A dict keeps insertion order, so the sequence of these statements is the field order of the
// record; a new field has to be inserted at its place.
py::dict detail_from_fill(PyObject* fill, const OpeningMargins& m, bool two_counters) {
    py::dict d;
    py::float_ zero(0.0);
    py::object volume = values::item(fill, keys::Volume);
    py::object price = values::item(fill, keys::Price);
    copy(d, fill, keys::BrokerID);
    copy(d, fill, keys::InvestorID);
    copy(d, fill, keys::HedgeFlag);
    copy(d, fill, keys::Direction);
    // The opening date is the trading day of the fill. combination_from_fill does the same, which
    // leg_detail_key needs to match this record.
    values::dict_set(d, keys::OpenDate, values::item(fill, keys::TradingDay));
    copy(d, fill, keys::TradeID);
    values::dict_set(d, keys::Volume, volume);
    values::dict_set(d, keys::OpenPrice, price);
    copy(d, fill, keys::TradingDay);
    copy(d, fill, keys::SettlementID);
    copy(d, fill, keys::TradeType);
    copy(d, fill, keys::ExchangeID);
    values::dict_set(d, keys::CloseProfitByDate, zero);
    values::dict_set(d, keys::CloseProfitByTrade, zero);
    values::dict_set(d, keys::PositionProfitByDate, zero);
    values::dict_set(d, keys::PositionProfitByTrade, zero);
    values::dict_set(d, keys::Margin, m.margin);
    values::dict_set(d, keys::ExchMargin, m.exch_margin);
    values::dict_set(d, keys::MarginRateByMoney, m.rate_by_money);
    values::dict_set(d, keys::MarginRateByVolume, m.rate_by_volume);
    // Until a real settlement price is written, both settlement prices equal the fill's price, so
    // a profit measured from either starts at the opening price.
    values::dict_set(d, keys::LastSettlementPrice, price);
    values::dict_set(d, keys::SettlementPrice, price);
    values::dict_set(d, keys::CloseVolume, py::int_(0));
    values::dict_set(d, keys::CloseAmount, zero);
    // A fill of volume 3 starts this counter at 3 on an exchange with two counters, and at 0
    // elsewhere.
    values::dict_set(d, keys::TimeFirstVolume, two_counters ? volume : py::int_(0));
    copy(d, fill, keys::InvestUnitID);
    values::dict_set(d, keys::SpecPosiType, py::handle(keys::zero_code));
    copy(d, fill, keys::InstrumentID);
    values::dict_set(d, keys::CombInstrumentID, py::handle(keys::empty));
    return d;
}

// The statement order is again the field order of the record. Margins start at 0.0, and only the
// rate by money comes from the caller; the rate by volume is 0.0.
py::dict combination_from_fill(PyObject* fill, PyObject* com_trade_id, PyObject* comb_instrument_id, int leg_id,
                               PyObject* rate_by_money) {
    py::dict d;
    py::float_ zero(0.0);
    copy(d, fill, keys::BrokerID);
    values::dict_set(d, keys::ComTradeID, com_trade_id);
    values::dict_set(d, keys::CombInstrumentID, comb_instrument_id);
    copy(d, fill, keys::Direction);
    values::dict_set(d, keys::ExchMargin, zero);
    copy(d, fill, keys::ExchangeID);
    copy(d, fill, keys::HedgeFlag);
    copy(d, fill, keys::InstrumentID);
    copy(d, fill, keys::InvestUnitID);
    copy(d, fill, keys::InvestorID);
    values::dict_set(d, keys::LegID, py::int_(leg_id));
    values::dict_set(d, keys::LegMultiple, py::int_(1));
    values::dict_set(d, keys::Margin, zero);
    values::dict_set(d, keys::MarginRateByMoney, rate_by_money);
    values::dict_set(d, keys::MarginRateByVolume, zero);
    values::dict_set(d, keys::OpenDate, values::item(fill, keys::TradingDay));
    copy(d, fill, keys::SettlementID);
    values::dict_set(d, keys::TotalAmt, values::item(fill, keys::Volume));
    // The combination's trade id serves as the group id too, so the records of both legs carry the
    // same value in each field when built with one `com_trade_id`.
    values::dict_set(d, keys::TradeGroupID, com_trade_id);
    copy(d, fill, keys::TradeID);
    copy(d, fill, keys::TradingDay);
    return d;
}

}  // namespace fxlink::records
