/*
 * Answers catalogue queries over an instrument frame and a table of records keyed by id.
 * symbols_info collects filter terms into one polars condition, with the CatalogueForm switching
 * parts of the rule on or off, then filters once and sorts by expiry. Lookups take one of two
 * paths: a single id wanted as a dict is copied out of the table, while a list of ids, or a
 * request for a frame, becomes a filter on the frame. The handlers near the end bind these rules
 * to the trading session and decide which reads need its lock.
 */
#include "trader/combinations/instrument_catalogue.h"

#include "foundation/argument_checks.h"
#include "foundation/error_boundary.h"
#include "foundation/values.h"
#include "records/deep_copy.h"
#include "records/keys/codes.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "trader/combinations/catalogue_terms.h"
#include "trader/responses/frame_helpers.h"
#include "trader/session/session_log.h"
#include "trader/session/session_state.h"

namespace py = pybind11;

namespace fxlink::trader::combinations {
namespace {

using terms::both;
using terms::col;
using terms::either;
using terms::equal_to;
using terms::has_columns;
using terms::is_word;
using terms::no_rows;
using terms::one_of;

// Makes a new list even when given one, so the caller's own list is never aliased. A value that
// cannot be iterated raises Python's TypeError.
py::list list_of_items(PyObject* iterable) {
    PyObject* items = PySequence_List(iterable);
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

// nullptr, None and "" all count as a filter that was not given.
bool non_empty(PyObject* value) { return value != nullptr && values::truthy(value); }

// ProductID as the list of products the listing is limited to (empty: any).
py::list products_of(PyObject* value, bool lists) {
    py::list products;
    if (value == nullptr || value == Py_None) return products;
    // A text is tested first because it is iterable too and would fall apart into letters. "rb"
    // gives ["rb"], "" gives [], and ["rb", "hc"] is copied as it stands. Without list support,
    // whatever is passed counts as one id.
    if (PyUnicode_Check(value) || !lists) {
        if (values::truthy(value)) products.append(value);
        return products;
    }
    return list_of_items(value);
}

// Options of the products: of their listed futures (on the exchange when one
// is given) when there are any, else those of the product ids themselves.
// False when the frame lacks a column the search names.
bool add_underlyings(const py::object& frame, py::object& condition, const py::list& products) {
    // The condition built so far already holds the listed and exchange terms, so the futures found
    // here obey them too.
    py::object futures_of_products = both(both(condition, one_of(col(keys::ProductID), products)),
                                          equal_to(col(keys::ProductClass), keys::futures_class));
    // Checked before filtering because polars raises on an unknown column. On false the caller's
    // condition is still unchanged.
    if (!has_columns(frame, futures_of_products) || !has_columns(frame, col(keys::InstrumentID))) return false;
    py::object futures = frame.attr("filter")(futures_of_products);
    if (futures.attr("is_empty")().cast<bool>()) {
        condition = both(condition, one_of(col(keys::ProductID), products));
        return true;
    }
    py::list underlyings = futures.attr("get_column")(py::handle(keys::InstrumentID)).attr("to_list")();
    // Options are tied to their future by UnderlyingInstrID, not by product. If product "rb" has
    // the listed futures rb2410 and rb2501, the options written on either contract pass.
    condition = both(condition, one_of(col(keys::UnderlyingInstrID), underlyings));
    return true;
}

PyObject* bound_or(PyObject* value, PyObject* fallback) { return value != nullptr ? value : fallback; }

}  // namespace

// The order of the class branches matters. The filters are borrowed, so the caller must keep them
// alive for the whole call.
py::object symbols_info(const py::object& frame, const CatalogueFilters& f, const CatalogueForm& form) {
    constexpr const char* kName = "get_symbols_info";
    if (f.product_id != nullptr) arguments::require_id_filter(f.product_id, kName, "ProductID");
    if (f.exchange_id != nullptr) arguments::require_id_filter(f.exchange_id, kName, "ExchangeID");
    if (form.expiry_bounds) {
        if (f.min_expire_rest_days != nullptr)
            arguments::require_number(f.min_expire_rest_days, kName, "min_expire_rest_days");
        if (f.max_expire_rest_days != nullptr)
            arguments::require_number(f.max_expire_rest_days, kName, "max_expire_rest_days");
    }
    // An empty list from here on means any product, and add_products then adds no term, since a
    // membership test against an empty list would match no row.
    const py::list products = products_of(f.product_id, form.product_lists);
    const bool any_product = py::len(products) == 0;
    const bool calls = is_word(f.options_type, "CALL");
    const bool puts = is_word(f.options_type, "PUT");
    const bool exchange = non_empty(f.exchange_id);

    // Every filtered listing starts from the listed phase; only the early return of the whole
    // frame below bypasses it.
    py::object condition = equal_to(col(keys::InstLifePhase), keys::listed_phase);
    if (exchange) condition = both(condition, equal_to(col(keys::ExchangeID), f.exchange_id));
    auto add_products = [&] {
        if (!any_product) condition = both(condition, one_of(col(keys::ProductID), products));
    };

    // "Future" is tested first, so an OptionsType given with it has no effect. "Combination" is
    // tested after the option branch, so where type_selects_options is set, "Combination" with
    // "CALL" runs the option query.
    if (is_word(f.product_class, "Future")) {
        add_products();
        condition = both(condition, equal_to(col(keys::ProductClass), keys::futures_class));
    } else if (is_word(f.product_class, "Option") || (form.type_selects_options && (calls || puts))) {
        if (!any_product) {
            if (!form.option_chains) {
                add_products();
            } else if (!add_underlyings(frame, condition, products)) {
                return no_rows(frame);
            }
        }
        if (form.option_chains) {
            // This "or" wraps the whole condition so far, so a row whose own ProductID matches
            // passes whatever its underlying. It also lets in the futures of that product, which
            // is why the OptionsType term has to follow it.
            if (!any_product) condition = either(condition, one_of(col(keys::ProductID), products));
            condition =
                both(condition, one_of(col(keys::OptionsType), terms::list_of({keys::call_code, keys::put_code})));
        }
        // Narrows to one side; any other OptionsType leaves both calls and puts in the listing.
        if (calls) {
            condition = both(condition, equal_to(col(keys::OptionsType), keys::call_code));
        } else if (puts) {
            condition = both(condition, equal_to(col(keys::OptionsType), keys::put_code));
        }
    } else if (is_word(f.product_class, "Combination")) {
        add_products();
        condition = both(condition, equal_to(col(keys::ProductClass), keys::combination_class));
    } else {
        // Hands back the frame object itself, neither copied nor sorted, before the expiry bounds
        // are looked at.
        if (!exchange && any_product) return frame;
        add_products();
    }

    if (form.expiry_bounds) {
        py::int_ zero(0);
        py::object days = col(keys::expire_rest_days);
        // The lower bound is always applied, so its default of 0 drops rows with negative days.
        condition = both(condition, days.attr("__ge__")(py::handle(bound_or(f.min_expire_rest_days, zero.ptr()))));
        PyObject* upper = bound_or(f.max_expire_rest_days, zero.ptr());
        // An upper bound of 0 or less means no upper limit. With 5 and 30 the rows from 5 to 30
        // days pass, with 5 and 0 all rows from 5 days up. The comparison runs in Python and can
        // fail, hence the test for a negative result.
        const int bounded = PyObject_RichCompareBool(upper, zero.ptr(), Py_GT);
        if (bounded < 0) throw py::error_already_set();
        if (bounded) condition = both(condition, days.attr("__le__")(py::handle(upper)));
    }

    // ExpireDate is checked apart from the condition because only the sort uses it.
    if (!has_columns(frame, condition) || !has_columns(frame, col(keys::ExpireDate))) return no_rows(frame);
    return responses::sort_by_date(frame.attr("filter")(condition),
                                   py::reinterpret_borrow<py::object>(keys::ExpireDate), form.rowless);
}

PyObject* instrument_entry(PyObject* table, PyObject* instrument_id) {
    // A null result has two meanings: the key is absent, with no error set, or the lookup itself
    // failed, as for an unhashable id. Only the first becomes a KeyError; the second keeps its own
    // exception.
    PyObject* entry = PyDict_GetItemWithError(table, instrument_id);
    if (entry == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, instrument_id);
        throw py::error_already_set();
    }
    return entry;
}

// Works as a membership test, so an id given twice yields its row once and an unknown id is just
// absent, where instrument_entry would raise.
py::object instrument_rows(const py::object& frame, PyObject* ids) {
    py::object id = col(keys::InstrumentID);
    if (!has_columns(frame, id)) return no_rows(frame);
    py::list wanted;
    // A lone text is wrapped first, since listing "rb2410" would yield six single characters.
    if (PyUnicode_Check(ids)) {
        wanted.append(ids);
    } else {
        wanted = list_of_items(ids);
    }
    return frame.attr("filter")(one_of(id, wanted));
}

py::list instrument_row_dicts(const py::object& frame, PyObject* ids) {
    return instrument_rows(frame, ids).attr("to_dicts")();
}

namespace {

// Holds the lock through the filter and the sort, as symbols_info requires of its caller. The
// local frame is a reference of its own.
PyObject* get_symbols_info(TraderSession& st, methods::Args a) {
    const CatalogueFilters filters{a[0], a[1], a[2], a[3], a[4], a[5]};
    DataLock lock(st);
    py::object frame = st.ProductPropertyData;
    return symbols_info(frame, filters, kLiveCatalogue).release().ptr();
}

PyObject* get_symbol_info(TraderSession& st, methods::Args a) {
    PyObject* ids = a[0];
    arguments::require_id_filter(ids, "get_symbol_info", "InstrumentID");
    const bool dicts = values::truthy(a[1]);
    // Only a single id wanted as a dict takes this path and can raise KeyError.
    if (dicts && PyUnicode_Check(ids)) {
        // Rate getters merge keys into these records: a copy, taken under the lock.
        DataLock lock(st);
        return records::deep_copy(instrument_entry(st.ProductPropertyDict.ptr(), ids));
    }
    // The frame is replaced whole, never changed: read without the lock.
    py::object frame = st.ProductPropertyData;
    if (dicts) return instrument_row_dicts(frame, ids).release().ptr();
    // A single id with to_dicts false also ends here: a frame of its rows, empty when the id is
    // unknown.
    return instrument_rows(frame, ids).release().ptr();
}

using methods::opt;

// The handlers read their arguments by position, so the order of each row's parameters must match
// the a[0], a[1] and later indexes used above.
constexpr methods::Row kInstrumentCatalogueRows[] = {
    {"get_symbols_info",
     methods::method<get_symbols_info>,
     {opt("ProductID", ""), opt("ExchangeID", ""), opt("ProductClass", ""), opt("OptionsType", ""),
      opt("min_expire_rest_days", 0), opt("max_expire_rest_days", 0)},
     "get_symbols_info(ProductID='', ExchangeID='', ProductClass='', OptionsType='', min_expire_rest_days=0, "
     "max_expire_rest_days=0): the listed instruments that pass the filters, by expiry date; with no class, exchange "
     "or product the whole instrument table."},
    {"get_symbol_info",
     methods::method<get_symbol_info>,
     {methods::arg("InstrumentID"), opt("to_dicts", true)},
     "get_symbol_info(InstrumentID, to_dicts=True): a copy of an instrument's record (KeyError for an unknown id), "
     "or the table rows of a list of ids as dicts; with to_dicts false the rows as a frame."},
};

}  // namespace

extern const methods::Table instrument_catalogue_methods{kInstrumentCatalogueRows};

}  // namespace fxlink::trader::combinations
