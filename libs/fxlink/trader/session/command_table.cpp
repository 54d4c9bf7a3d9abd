#include "trader/session/command_table.h"

#include <initializer_list>
#include <vector>

#include "records/keys.h"

namespace py = pybind11;

namespace fxlink::trader {

// How a row's arguments come from the message.
enum class ArgForm {
    Message,   // the whole message
    Keys,      // the values of `keys`, in order
    Position,  // `_ctp` chooses the method; InstrumentID is the argument
    Spread,    // the live quotes of the ids under leg1 and leg2
};

struct CommandRow {
    const char* name;
    const char* method;
    ArgForm form;
    std::vector<PyObject**> keys;
    bool block;
    PyObject* name_text = nullptr;  // interned name and method, made at class build
    PyObject* method_text = nullptr;
};

namespace {

using keys::CombInstrumentID;
using keys::ExchangeID;
using keys::HedgeFlag;
using keys::InputPrice;
using keys::InstrumentID;
using keys::UnderlyingPrice;

constexpr bool kBlock = true;

std::vector<CommandRow> request_rows() {
    const ArgForm M = ArgForm::Message, K = ArgForm::Keys;
    return {
        {"get_quote", "get_quote", M, {}, false},
        {"get_market_data", "get_market_data", M, {}, false},
        {"get_account_ctp", "get_account_ctp", M, {}, false},
        {"get_symbol_info", "get_symbol_info", K, {&InstrumentID, &keys::to_dicts}, false},
        {"get_position", "get_position", ArgForm::Position, {&InstrumentID}, false},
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
        {"get_frozen_margin", "get_frozen_margin", K, {&InstrumentID}, kBlock},
        {"get_symbols_info",
         "get_symbols_info",
         K,
         {&keys::ProductID, &ExchangeID, &keys::ProductClass, &keys::OptionsType, &keys::min_expire_rest_days,
          &keys::max_expire_rest_days},
         false},
        {"get_symbol_option", "get_symbol_option", K, {&keys::UnderlyingInstrID, &keys::OptionsType}, false},
        {"get_option", "get_option", K, {&keys::underlying_price, &keys::price_level, &keys::group_option}, false},
        {"get_symbol_marginrate", "get_symbol_marginrate", K, {&InstrumentID}, kBlock},
        {"get_symbol_commission", "get_symbol_commission", K, {&InstrumentID}, kBlock},
        {"get_trade_commission", "get_trade_commission", K, {&InstrumentID, &keys::TradeID}, kBlock},
        {"get_option_marginrate",
         "get_option_marginrate",
         K,
         {&InstrumentID, &InputPrice, &UnderlyingPrice, &HedgeFlag},
         kBlock},
        {"get_option_magin", "get_option_magin", K, {&InstrumentID, &InputPrice, &UnderlyingPrice, &HedgeFlag}, kBlock},
        {"get_option_commission", "get_option_commission", K, {&InstrumentID}, kBlock},
        {"get_comb_position", "get_comb_position", K, {&CombInstrumentID, &keys::best_price}, kBlock},
        {"spread_price", "spread_price", ArgForm::Spread, {&keys::leg1, &keys::leg2}, false},
        {"_get_trading_day", "_GetTradingDay", K, {}, false},
        {"insert_comb_action", "insert_comb_action", M, {}, false},
        {"qry_comb_leg", "qry_comb_leg", M, {}, false},
        {"qry_symbol_comb_uncomb", "qry_symbol_comb_uncomb", K, {&ExchangeID}, false},
        {"get_comb_action_pos", "get_comb_action_pos", K, {}, false},
    };
}

std::vector<CommandRow> order_rows() {
    return {
        {"insert_order", "insert_order", ArgForm::Message, {}, false},
        {"cancel_order", "cancel_order", ArgForm::Message, {}, false},
    };
}

std::vector<CommandRow>& request_table() {
    static std::vector<CommandRow> rows = request_rows();
    return rows;
}

std::vector<CommandRow>& order_table() {
    static std::vector<CommandRow> rows = order_rows();
    return rows;
}

// The method `get_position` chooses when `_ctp` is not None.
PyObject* position_ctp_method = nullptr;

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;  // kept for the life of the process
}

py::object item(PyObject* mapping, PyObject* key) {
    PyObject* value = PyObject_GetItem(mapping, key);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace

const CommandRow* find_command(PyObject* name, bool orders) {
    if (!PyUnicode_Check(name)) return nullptr;
    for (const CommandRow& row : orders ? order_table() : request_table()) {
        if (row.name_text == nullptr) continue;
        if (name == row.name_text) return &row;
        int equal = PyUnicode_Compare(name, row.name_text);
        if (equal == 0) return &row;
        if (equal == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return nullptr;
}

CommandCall gather_call(TraderSession& st, const CommandRow& row, PyObject* message) {
    CommandCall call;
    call.method = py::reinterpret_borrow<py::object>(row.method_text);
    call.block = row.block;
    switch (row.form) {
        case ArgForm::Message:
            call.args = py::make_tuple(py::handle(message));
            break;
        case ArgForm::Keys: {
            py::tuple args(row.keys.size());
            for (std::size_t i = 0; i < row.keys.size(); ++i) args[i] = item(message, *row.keys[i]);
            call.args = std::move(args);
            break;
        }
        case ArgForm::Position: {
            py::object ctp = item(message, keys::_ctp);
            if (!ctp.is_none()) call.method = py::reinterpret_borrow<py::object>(position_ctp_method);
            call.args = py::make_tuple(item(message, InstrumentID));
            break;
        }
        case ArgForm::Spread: {
            // Leg 1 first, so an error names the first leg that is missing.
            py::object quote1 = item(st.Quote.ptr(), item(message, keys::leg1).ptr());
            py::object quote2 = item(st.Quote.ptr(), item(message, keys::leg2).ptr());
            call.args = py::make_tuple(quote1, quote2);
            break;
        }
    }
    return call;
}

// Interns the tables' texts while the class is built (GIL held, import time),
// so the command threads compare and look up without building strings.
void install_command_table(py::handle) {
    for (auto* table : {&request_table(), &order_table()}) {
        for (CommandRow& row : *table) {
            if (row.name_text == nullptr) row.name_text = intern(row.name);
            if (row.method_text == nullptr) row.method_text = intern(row.method);
        }
    }
    if (position_ctp_method == nullptr) position_ctp_method = intern("get_position_ctp");
}

}  // namespace fxlink::trader
