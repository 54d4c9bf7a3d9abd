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

void position_detail_record_put(py::dict& d, PyObject* key, const py::handle& value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

void copy(py::dict& d, PyObject* fill, PyObject* key) { position_detail_record_put(d, key, values::item(fill, key)); }

}  // namespace

py::str detail_key(PyObject* detail) {
    std::string type = text(detail, keys::TradeType);
    if (type.empty() || type == "#") type = "0";
    return py::str(text(detail, keys::InstrumentID) + text(detail, keys::OpenDate) + text(detail, keys::Direction) +
                   text(detail, keys::TradeID) + type);
}

py::str leg_detail_key(PyObject* combination, const char* trade_type) {
    return py::str(text(combination, keys::InstrumentID) + text(combination, keys::OpenDate) +
                   text(combination, keys::Direction) + text(combination, keys::TradeID) + trade_type);
}

py::str combination_key(PyObject* combination) {
    return py::str(text(combination, keys::ComTradeID) + text(combination, keys::OpenDate) +
                   text(combination, keys::LegID) + text(combination, keys::TradeID));
}

py::dict detail_from_fill(PyObject* fill, const OpeningMargins& m, bool two_counters) {
    py::dict d;
    py::float_ zero(0.0);
    py::object volume = values::item(fill, keys::Volume);
    py::object price = values::item(fill, keys::Price);
    copy(d, fill, keys::BrokerID);
    copy(d, fill, keys::InvestorID);
    copy(d, fill, keys::HedgeFlag);
    copy(d, fill, keys::Direction);
    position_detail_record_put(d, keys::OpenDate, values::item(fill, keys::TradingDay));
    copy(d, fill, keys::TradeID);
    position_detail_record_put(d, keys::Volume, volume);
    position_detail_record_put(d, keys::OpenPrice, price);
    copy(d, fill, keys::TradingDay);
    copy(d, fill, keys::SettlementID);
    copy(d, fill, keys::TradeType);
    copy(d, fill, keys::ExchangeID);
    position_detail_record_put(d, keys::CloseProfitByDate, zero);
    position_detail_record_put(d, keys::CloseProfitByTrade, zero);
    position_detail_record_put(d, keys::PositionProfitByDate, zero);
    position_detail_record_put(d, keys::PositionProfitByTrade, zero);
    position_detail_record_put(d, keys::Margin, m.margin);
    position_detail_record_put(d, keys::ExchMargin, m.exch_margin);
    position_detail_record_put(d, keys::MarginRateByMoney, m.rate_by_money);
    position_detail_record_put(d, keys::MarginRateByVolume, m.rate_by_volume);
    position_detail_record_put(d, keys::LastSettlementPrice, price);
    position_detail_record_put(d, keys::SettlementPrice, price);
    position_detail_record_put(d, keys::CloseVolume, py::int_(0));
    position_detail_record_put(d, keys::CloseAmount, zero);
    position_detail_record_put(d, keys::TimeFirstVolume, two_counters ? volume : py::int_(0));
    copy(d, fill, keys::InvestUnitID);
    position_detail_record_put(d, keys::SpecPosiType, py::handle(keys::zero_code));
    copy(d, fill, keys::InstrumentID);
    position_detail_record_put(d, keys::CombInstrumentID, py::handle(keys::empty));
    return d;
}

py::dict combination_from_fill(PyObject* fill, PyObject* com_trade_id, PyObject* comb_instrument_id, int leg_id,
                               PyObject* rate_by_money) {
    py::dict d;
    py::float_ zero(0.0);
    copy(d, fill, keys::BrokerID);
    position_detail_record_put(d, keys::ComTradeID, com_trade_id);
    position_detail_record_put(d, keys::CombInstrumentID, comb_instrument_id);
    copy(d, fill, keys::Direction);
    position_detail_record_put(d, keys::ExchMargin, zero);
    copy(d, fill, keys::ExchangeID);
    copy(d, fill, keys::HedgeFlag);
    copy(d, fill, keys::InstrumentID);
    copy(d, fill, keys::InvestUnitID);
    copy(d, fill, keys::InvestorID);
    position_detail_record_put(d, keys::LegID, py::int_(leg_id));
    position_detail_record_put(d, keys::LegMultiple, py::int_(1));
    position_detail_record_put(d, keys::Margin, zero);
    position_detail_record_put(d, keys::MarginRateByMoney, rate_by_money);
    position_detail_record_put(d, keys::MarginRateByVolume, zero);
    position_detail_record_put(d, keys::OpenDate, values::item(fill, keys::TradingDay));
    copy(d, fill, keys::SettlementID);
    position_detail_record_put(d, keys::TotalAmt, values::item(fill, keys::Volume));
    position_detail_record_put(d, keys::TradeGroupID, com_trade_id);
    copy(d, fill, keys::TradeID);
    copy(d, fill, keys::TradingDay);
    return d;
}

}  // namespace fxlink::records
