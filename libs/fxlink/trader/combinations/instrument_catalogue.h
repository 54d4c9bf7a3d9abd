// The instrument catalogue over a session's instrument table: the filtered
// listing of get_symbols_info and the lookups of get_symbol_info. The rules
// are the trading session's; the backtest session runs them with its own
// CatalogueForm. They read the frame and the table they are given and change
// nothing. A frame that lacks a column the query names (the trading
// session's table before its first load has none) gives an empty result.
// polars' errors reach the caller (pybind11::error_already_set).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include "foundation/method_table.h"
#include "trader/responses/frame_helpers.h"

namespace fxlink::trader::combinations {

// What a session's listing does beyond the filters both sessions share
// (listed instruments, exchange, product, "Future", "Combination", the
// CALL/PUT term of "Option").
struct CatalogueForm {
    // ProductID may be a list of ids (an empty list: any product); else it
    // is one id.
    bool product_lists;
    // "CALL" or "PUT" with another class still runs the option query.
    bool type_selects_options;
    // The option query with products lists the options of the products'
    // listed futures (or of the products themselves when they have none),
    // widens to every option of those product ids, and keeps options only.
    bool option_chains;
    // min_expire_rest_days and max_expire_rest_days bound expire_rest_days.
    bool expiry_bounds;
    // What the expiry sort does with a listing without rows.
    responses::RowlessFrame rowless;
};

inline constexpr CatalogueForm kLiveCatalogue{true, true, true, true, responses::RowlessFrame::AsIs};

// The filters of one listing, borrowed; nullptr takes the default ("", and
// 0 for the day bounds).
struct CatalogueFilters {
    PyObject* product_id = nullptr;
    PyObject* exchange_id = nullptr;
    PyObject* product_class = nullptr;
    PyObject* options_type = nullptr;
    PyObject* min_expire_rest_days = nullptr;
    PyObject* max_expire_rest_days = nullptr;
};

// get_symbols_info over the instrument frame: with no class, exchange or
// product the frame itself; else the rows that pass, through sort_by_date on
// ExpireDate. The caller holds the session's data_lock.
pybind11::object symbols_info(const pybind11::object& frame, const CatalogueFilters& filters,
                              const CatalogueForm& form);

// The entry of `table` under `instrument_id` (borrowed from the table);
// KeyError naming the id when the table lacks it.
PyObject* instrument_entry(PyObject* table, PyObject* instrument_id);

// The rows of the frame whose InstrumentID is one of `ids` (a text counts as
// a list of one), in the frame's order: as a frame, or as a list of dicts.
pybind11::object instrument_rows(const pybind11::object& frame, PyObject* ids);
pybind11::list instrument_row_dicts(const pybind11::object& frame, PyObject* ids);

// Rows of get_symbols_info and get_symbol_info (TraderApi).
extern const methods::Table instrument_catalogue_methods;

}  // namespace fxlink::trader::combinations
