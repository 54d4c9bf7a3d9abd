/*
 * Holds the two tables that the command threads look up: a row ties a command name to a session
 * method, to the form its arguments take and to the message keys that supply them. Both tables are
 * static vectors built on first use. install_command_table interns their texts in place while the
 * class is built, and the command threads then read them through the const accessors. That order
 * matters, since interning changes shared rows and takes no lock here.
 */
#include "trader/session/command_table.h"

#include <vector>

#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/market_data.h"
#include "records/keys/orders.h"
#include "records/keys/positions.h"
#include "records/keys/session.h"

namespace py = pybind11;

namespace fxlink::trader {
namespace {

using commands::ArgForm;
using commands::CommandRow;
using keys::CombInstrumentID;
using keys::ExchangeID;
using keys::HedgeFlag;
using keys::InputPrice;
using keys::InstrumentID;
using keys::UnderlyingPrice;

// Fills the fifth field of the rows that set it, where the other rows write false.
constexpr bool kCommandTableBlock = true;

// The command name comes first and the session method second; they differ only for
// _get_trading_day, which calls _GetTradingDay. Keys are held as addresses of the key variables,
// not as the objects themselves. For get_trade_commission, the InstrumentID and TradeID of the
// message supply the arguments.
std::vector<CommandRow> make_request_rows() {
    const ArgForm M = ArgForm::Message, K = ArgForm::Keys;
    return {
        {"get_quote", "get_quote", M, {}, false},
        {"get_market_data", "get_market_data", M, {}, false},
        {"get_account_ctp", "get_account_ctp", M, {}, false},
        {"get_symbol_info", "get_symbol_info", K, {&InstrumentID, &keys::to_dicts}, false},
        {"get_position", "get_position", ArgForm::Position, {&InstrumentID}, false, false, "get_position_ctp"},
        {"get_account", "get_account", K, {}, false},
        {"get_symbol_trade", "get_symbol_trade", K, {&InstrumentID}, false},
        {"get_symbol_order",
         "get_symbol_order",
         K,
         {&InstrumentID, &keys::OrderStatus, &keys::CombOffsetFlag, &keys::Direction, &keys::OrderMemo},
         false},
        {"get_id_order", "get_id_order", K, {&InstrumentID, &keys::order_id, &keys::OrderMemo}, false},
        {"get_trade_of_order", "get_trade_of_order", K, {&keys::order_id}, false},
        {"get_order_risk", "get_order_risk", K, {&InstrumentID}, false},
        {"get_frozen_pos", "get_frozen_pos", K, {&InstrumentID}, false},
        {"get_frozen_margin", "get_frozen_margin", K, {&InstrumentID}, kCommandTableBlock},
        {"get_symbols_info",
         "get_symbols_info",
         K,
         {&keys::ProductID, &ExchangeID, &keys::ProductClass, &keys::OptionsType, &keys::min_expire_rest_days,
          &keys::max_expire_rest_days},
         false},
        {"get_symbol_option", "get_symbol_option", K, {&keys::UnderlyingInstrID, &keys::OptionsType}, false},
        {"get_option", "get_option", K, {&keys::underlying_price, &keys::price_level, &keys::group_option}, false},
        {"get_symbol_marginrate", "get_symbol_marginrate", K, {&InstrumentID}, kCommandTableBlock},
        {"get_symbol_commission", "get_symbol_commission", K, {&InstrumentID}, kCommandTableBlock},
        {"get_trade_commission", "get_trade_commission", K, {&InstrumentID, &keys::TradeID}, kCommandTableBlock},
        {"get_option_marginrate",
         "get_option_marginrate",
         K,
         {&InstrumentID, &InputPrice, &UnderlyingPrice, &HedgeFlag},
         kCommandTableBlock},
        {"get_option_magin",
         "get_option_magin",
         K,
         {&InstrumentID, &InputPrice, &UnderlyingPrice, &HedgeFlag},
         kCommandTableBlock},
        {"get_option_commission", "get_option_commission", K, {&InstrumentID}, kCommandTableBlock},
        {"get_comb_position", "get_comb_position", K, {&CombInstrumentID, &keys::best_price}, kCommandTableBlock},
        {"spread_price", "spread_price", ArgForm::Spread, {&keys::leg1, &keys::leg2}, false},
        {"_get_trading_day", "_GetTradingDay", K, {}, false},
        {"insert_comb_action", "insert_comb_action", M, {}, false},
        {"qry_comb_leg", "qry_comb_leg", M, {}, false},
        {"qry_symbol_comb_uncomb", "qry_symbol_comb_uncomb", K, {&ExchangeID}, false},
        {"get_comb_action_pos", "get_comb_action_pos", K, {}, false},
    };
}

// Both commands take the message itself and list no keys, and only these rows write true in the
// sixth field.
std::vector<CommandRow> make_order_rows() {
    return {
        {"insert_order", "insert_order", ArgForm::Message, {}, false, true},
        {"cancel_order", "cancel_order", ArgForm::Message, {}, false, true},
    };
}

// The function-local static is built once, on the first call, even when threads race for it. The
// reference is non-const so that install_command_table can change the rows.
std::vector<CommandRow>& request_table() {
    static std::vector<CommandRow> rows = make_request_rows();
    return rows;
}

std::vector<CommandRow>& order_table() {
    static std::vector<CommandRow> rows = make_order_rows();
    return rows;
}

}  // namespace

// Callers get the table itself, not a copy, so they see the interned rows.
const std::vector<CommandRow>& request_rows() { return request_table(); }

const std::vector<CommandRow>& order_rows() { return order_table(); }

// Interns the tables' texts while the class is built (GIL held, import time),
// so the command threads compare and look up without building strings.
void install_command_table(py::handle) {
    // Uses the non-const accessors because the rows are changed in place; the first call also
    // builds each table if nothing has read it yet.
    commands::intern_rows(request_table());
    commands::intern_rows(order_table());
}

}  // namespace fxlink::trader
