#include "backtest/instrument_catalogue.h"

#include "backtest/rate_lookups.h"
#include "backtest/session_state.h"
#include "foundation/argument_checks.h"
#include "foundation/held_lock.h"
#include "foundation/method_table.h"
#include "trader/combinations/instrument_catalogue.h"

namespace py = pybind11;

namespace fxlink::backtest {
namespace {

using trader::combinations::CatalogueFilters;
using trader::combinations::CatalogueForm;

// ProductID is one product; "CALL"/"PUT" count only with "Option", whose
// listing takes no other term; no expiry bounds; a listing without rows has
// its ExpireDate converted, as the backtest's sort_by_date does.
constexpr CatalogueForm kBacktestCatalogue{false, false, false, false, trader::responses::RowlessFrame::Converted};

PyObject* symbols_info_of(BacktestSession& st, methods::Args a) {
    CatalogueFilters filters;
    filters.product_id = a[0];
    filters.exchange_id = a[1];
    filters.product_class = a[2];
    filters.options_type = a[3];
    locks::HeldLock lock(st.data_lock);
    py::object frame = st.ProductPropertyData;
    return trader::combinations::symbols_info(frame, filters, kBacktestCatalogue).release().ptr();
}

// The table's own entry, not a copy: the command thread's answer copies it.
PyObject* symbol_info_of(BacktestSession& st, methods::Args a) {
    arguments::require_id_filter(a[0], "get_symbol_info", "InstrumentID");
    return table_entry(st, a[0]).release().ptr();
}

using methods::opt;

constexpr methods::Row kInstrumentCatalogueRows[] = {
    {"get_symbols_info",
     methods::method<symbols_info_of>,
     {opt("ProductID", ""), opt("ExchangeID", ""), opt("ProductClass", ""), opt("OptionsType", "")},
     "get_symbols_info(ProductID='', ExchangeID='', ProductClass='', OptionsType=''): the listed instruments that "
     "pass the filters, by expiry date; with no class, exchange or product the instrument frame itself."},
    {"get_symbol_info",
     methods::method<symbol_info_of>,
     {methods::arg("InstrumentID")},
     "get_symbol_info(InstrumentID): the instrument table's entry of the id (KeyError for an unknown id)."},
};

}  // namespace

extern const methods::Table instrument_catalogue_methods{kInstrumentCatalogueRows};

}  // namespace fxlink::backtest
