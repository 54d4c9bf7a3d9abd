#include "backtest/instrument_catalogue.h"

#include "backtest/rate_lookups.h"
#include "backtest/session_state.h"
#include "foundation/argument_checks.h"
#include "foundation/call_arguments.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "foundation/held_lock.h"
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

PyObject* get_symbols_info(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"ProductID", "ExchangeID", "ProductClass", "OptionsType"};
    static const arguments::Parameters params{"get_symbols_info", names, 4, 0, false};
    PyObject* given[4];
    if (!arguments::bind(params, args, nargsf, kwnames, given)) return nullptr;
    return boundary::call([&]() -> PyObject* {
        BacktestSession& st = state_of(self);
        CatalogueFilters filters;
        filters.product_id = given[0];
        filters.exchange_id = given[1];
        filters.product_class = given[2];
        filters.options_type = given[3];
        locks::HeldLock lock(st.data_lock);
        py::object frame = st.ProductPropertyData;
        return trader::combinations::symbols_info(frame, filters, kBacktestCatalogue).release().ptr();
    });
}

// The table's own entry, not a copy: the command thread's answer copies it.
PyObject* get_symbol_info(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"InstrumentID"};
    static const arguments::Parameters params{"get_symbol_info", names, 1, 1, false};
    PyObject* given[1];
    if (!arguments::bind(params, args, nargsf, kwnames, given)) return nullptr;
    return boundary::call([&]() -> PyObject* {
        arguments::require_id_filter(given[0], "get_symbol_info", "InstrumentID");
        return table_entry(state_of(self), given[0]).release().ptr();
    });
}

PyMethodDef kInstrumentCatalogueMethods[] = {
    {"get_symbols_info", classes::fast(get_symbols_info), METH_FASTCALL | METH_KEYWORDS,
     "get_symbols_info(ProductID='', ExchangeID='', ProductClass='', OptionsType=''): the listed instruments that "
     "pass the filters, by expiry date; with no class, exchange or product the instrument frame itself."},
    {"get_symbol_info", classes::fast(get_symbol_info), METH_FASTCALL | METH_KEYWORDS,
     "get_symbol_info(InstrumentID): the instrument table's entry of the id (KeyError for an unknown id)."},
};

}  // namespace

void install_instrument_catalogue(py::handle cls) {
    for (PyMethodDef& def : kInstrumentCatalogueMethods) classes::add_native_method(cls, &def);
}

}  // namespace fxlink::backtest
