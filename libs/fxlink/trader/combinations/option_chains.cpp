/*
 * Splits the listed options of an underlying into one frame per expiry date, and picks from such a
 * frame the option a given number of strikes into the money. option_chains filters, sorts and
 * numbers the rows; pick_option finds the strike nearest the price and steps from it, down for
 * calls and up for puts. symbol_options runs the first under the lock of the books it is given.
 * get_option needs no session, as it works on the group passed to it.
 */
#include "trader/combinations/option_chains.h"

#include <climits>

#include "foundation/argument_checks.h"
#include "foundation/held_lock.h"
#include "foundation/host.h"
#include "records/keys/codes.h"
#include "records/keys/combinations.h"
#include "records/keys/common.h"
#include "records/keys/instruments.h"
#include "records/keys/orders.h"
#include "trader/combinations/catalogue_terms.h"
#include "trader/responses/frame_helpers.h"
#include "trader/session/session_state.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::trader::combinations {
namespace {

using terms::both;
using terms::col;
using terms::equal_to;
using terms::has_columns;
using terms::is_word;
using terms::one_of;

py::object key(PyObject* name) { return py::reinterpret_borrow<py::object>(name); }

// Subtracts as Python does, so strikes and prices may be of any numeric types that support it
// together; a failure is raised.
py::object minus(py::handle a, py::handle b) {
    PyObject* difference = PyNumber_Subtract(a.ptr(), b.ptr());
    if (difference == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(difference);
}

// The C call answers -1 when the comparison raised, which must not be taken for true.
bool rich_compare(py::handle a, py::handle b, int op) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// A strike at or above the price; a missing strike or price is neither.
bool at_or_above(py::handle strike, PyObject* price) {
    if (strike.is_none() || price == Py_None) return false;
    return rich_compare(strike, price, Py_GE);
}

// Takes integers only: a float such as 1.0 raises TypeError, and a number beyond long long raises
// OverflowError. Because -1 is both a valid level and the error result, the error flag decides
// between them.
long long whole_number(PyObject* value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value));
    if (!index) throw py::error_already_set();
    const long long number = PyLong_AsLongLong(index.ptr());
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// None covers a group that mixes calls and puts or holds another type. No pick is made from it,
// since the two classes step in opposite directions.
enum class OptionClass { Calls, Puts, None };

// Calls when no row has an OptionsType other than "1", else puts when none
// has one other than "2"; a missing type counts as another.
OptionClass class_of(const py::object& group) {
    // The cast to String lets a column of integer codes compare with the text codes.
    py::object type = col(keys::OptionsType).attr("cast")(host().polars.attr("String"));
    py::list flags;
    // ne_missing makes a null type count as different, where a plain comparison would give null
    // and any() would skip it. The types "1" and null therefore set both flags, and the class is
    // None.
    flags.append(type.attr("ne_missing")(py::handle(keys::call_code)).attr("any")().attr("alias")("not_calls"));
    flags.append(type.attr("ne_missing")(py::handle(keys::put_code)).attr("any")().attr("alias")("not_puts"));
    py::tuple row = group.attr("select")(flags).attr("row")(0);
    // A group without rows would come out as Calls here; pick_option returns before that can
    // happen.
    if (!row[0].cast<bool>()) return OptionClass::Calls;
    if (!row[1].cast<bool>()) return OptionClass::Puts;
    return OptionClass::None;
}

}  // namespace

py::list option_chains(const py::object& frame, PyObject* underlying, PyObject* options_type) {
    py::list groups;
    py::object condition = both(equal_to(col(keys::UnderlyingInstrID), underlying),
                                equal_to(col(keys::InstLifePhase), keys::listed_phase));
    py::object type = col(keys::OptionsType);
    if (is_word(options_type, "CALL")) {
        condition = both(condition, equal_to(type, keys::call_code));
    } else if (is_word(options_type, "PUT")) {
        condition = both(condition, equal_to(type, keys::put_code));
    } else {
        condition = both(condition, one_of(type, terms::list_of({keys::call_code, keys::put_code})));
    }
    // The two sort columns are checked along with the filter's, because polars would raise on a
    // missing one; the result is then an empty list.
    if (!has_columns(frame, condition) || !has_columns(frame, col(keys::ExpireDate)) ||
        !has_columns(frame, col(keys::StrikePrice)))
        return groups;

    py::object chosen = responses::sort_by_date(frame.attr("filter")(condition), key(keys::ExpireDate));
    if (chosen.attr("is_empty")().cast<bool>()) return groups;
    // unique() promises no order, so the dates are sorted after it to put the groups in ascending
    // order.
    py::list dates = chosen.attr("get_column")(key(keys::ExpireDate)).attr("unique")().attr("sort")().attr("to_list")();
    py::object expiry = col(keys::ExpireDate);
    for (py::handle date : dates) {
        // eq_missing matches null with null, so rows without an expiry date form a group of their
        // own and are not lost.
        py::object rows = chosen.attr("filter")(expiry.attr("eq_missing")(date));
        // The index is added after the sort, so row 0 is the first strike of the group. Rows with
        // equal strikes keep their earlier order.
        groups.append(rows.attr("sort")(key(keys::StrikePrice), "maintain_order"_a = true)
                          .attr("with_row_index")(key(keys::row_index)));
    }
    return groups;
}

py::dict pick_option(PyObject* underlying_price, PyObject* price_level, const py::object& group) {
    py::dict pick;
    // All five keys are set to None first, so each early return below still gives a dict of the
    // same shape.
    for (PyObject* name : {keys::option, keys::strike_price, keys::expire_rest_days, keys::ExpireDate, keys::spread})
        pick[name] = py::none();
    // Converted before the empty check, so a level that is no integer raises even for an empty
    // group.
    const long long level = whole_number(price_level);
    const auto height = group.attr("height").cast<Py_ssize_t>();
    if (height == 0) return pick;

    // The group comes from the caller in whatever order, and the search and the steps below rely
    // on ascending strikes.
    py::object rows = group.attr("sort")(key(keys::StrikePrice), "maintain_order"_a = true);
    auto item = [&](Py_ssize_t row, PyObject* column) { return rows.attr("item")(row, key(column)); };
    // The expiry fields are filled before any test that can end the pick, so a mixed group or a
    // price off the ladder still reports them. They come from the last row, on the footing that a
    // group shares one expiry.
    pick[keys::expire_rest_days] = item(height - 1, keys::expire_rest_days);
    pick[keys::ExpireDate] = item(height - 1, keys::ExpireDate);
    const OptionClass kind = class_of(rows);
    if (kind == OptionClass::None) return pick;

    py::list strikes = rows.attr("get_column")(key(keys::StrikePrice)).attr("to_list")();
    // Finds the first strike at or above the price. With strikes 3000, 3100 and 3200, a price of
    // 3140 stops at index 2, while 3250 runs off the end and yields no option.
    Py_ssize_t target = 0;
    while (target < height && !at_or_above(strikes[target], underlying_price)) ++target;
    if (target == height) return pick;

    // The strike below the price wins when it is as near or nearer.
    Py_ssize_t at_the_money = target;
    // For 3140 between 3100 and 3200, up is 60 and down is 40, so 3100 is at the money. At 3150
    // both are 50 and the lower strike still wins; at 3160 it is 3200.
    if (target > 0) {
        py::object up = minus(strikes[target], underlying_price);
        py::object down = minus(underlying_price, strikes[target - 1]);
        if (rich_compare(up, down, Py_GE)) at_the_money = target - 1;
    }
    long long position = 0;
    // A call gains value toward lower strikes and a put toward higher ones. From index 1, level 1
    // leads a call to index 0 and a put to index 2, and a negative level goes out of the money.
    // The level may be as large as a long long, so the sum is checked for overflow before the
    // range test.
    const bool overflow = kind == OptionClass::Calls ? __builtin_sub_overflow(at_the_money, level, &position)
                                                     : __builtin_add_overflow(at_the_money, level, &position);
    if (overflow || position < 0 || position >= height) return pick;

    pick[keys::option] = item(static_cast<Py_ssize_t>(position), keys::InstrumentID);
    pick[keys::strike_price] = strikes[static_cast<Py_ssize_t>(position)];
    // At or below the lowest strike, the step from it to the next one.
    if (target > 0) {
        // The step between the strikes on either side of the price, not around the picked one:
        // 3140 gives 3200 - 3100 = 100 whatever the level. A group with a single strike leaves
        // spread None.
        pick[keys::spread] = minus(strikes[target], strikes[target - 1]);
    } else if (height > 1) {
        pick[keys::spread] = minus(strikes[1], strikes[0]);
    }
    return pick;
}

// The id is checked before the lock is taken, so a bad argument raises without waiting. The whole
// query then runs under the lock.
PyObject* symbol_options(const ChainBooks& books, methods::Args a) {
    arguments::require_id_filter(a[0], "get_symbol_option", "UnderlyingInstrID");
    locks::HeldLock lock(books.data_lock);
    py::object frame = books.frame;
    return option_chains(frame, a[0], a[1]).release().ptr();
}

const char kSymbolOptionDoc[] =
    "get_symbol_option(UnderlyingInstrID, OptionsType): the listed options of an underlying (\"CALL\", "
    "\"PUT\", else both), one frame per expiry date in ascending order, each by strike with row_index first.";

namespace {

PyObject* get_symbol_option(TraderSession& st, methods::Args a) {
    return symbol_options({st.data_lock, st.ProductPropertyData}, a);
}

// The unnamed first parameter is unused, as the result depends on the arguments alone.
PyObject* get_option(PyObject*, methods::Args a) {
    return pick_option(a[0], a[1], py::reinterpret_borrow<py::object>(a[2])).release().ptr();
}

constexpr methods::Row kOptionChainRows[] = {
    {"get_symbol_option",
     methods::method<get_symbol_option>,
     {methods::arg("UnderlyingInstrID"), methods::arg("OptionsType")},
     kSymbolOptionDoc},
};

// Kept apart from the table above because get_option takes no session, while get_symbol_option is
// bound to one.
constexpr methods::Row kOptionPickRows[] = {
    {"get_option",
     methods::method<get_option>,
     {methods::arg("underlying_price"), methods::arg("price_level"), methods::arg("group_option")},
     "get_option(underlying_price, price_level, group_option): the option price_level strikes into the money from "
     "the at-the-money strike of one expiry group: {option, strike_price, expire_rest_days, ExpireDate, spread}."},
};

}  // namespace

extern const methods::Table option_chain_methods{kOptionChainRows};
extern const methods::Table option_pick_methods{kOptionPickRows};

}  // namespace fxlink::trader::combinations
