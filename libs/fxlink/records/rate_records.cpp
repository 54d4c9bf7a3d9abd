/*
 * Builds the rate and frozen-position records as Python dicts and works out an option lot's
 * premium and margin. Each record kind has one static key group, and the builders pair that group
 * with values by position, so the group's order is both the argument order and the dict's
 * insertion order. The option arithmetic goes through Python's operators and therefore takes
 * numbers or polars expressions. Python failures leave as py::error_already_set.
 */
#include "records/rate_records.h"

#include "foundation/host.h"
#include "records/keys/positions.h"
#include "records/keys/rates.h"

namespace py = pybind11;

namespace fxlink::records {
namespace {

// Pairs group[i] with values[i]. The shared N turns a length mismatch into a compile error, but a
// wrong order goes unnoticed. Each value must hold an object, since PyDict_SetItem accepts no
// null.
template <std::size_t N>
py::dict with_values(const std::array<PyObject* const*, N>& group, const std::array<py::object, N>& values) {
    py::dict record;
    for (std::size_t i = 0; i < N; ++i)
        if (PyDict_SetItem(record.ptr(), *group[i], values[i].ptr()) < 0) throw py::error_already_set();
    return record;
}

void set_zero(py::dict& record, PyObject* key) {
    // The dict takes its own reference on each insertion, so one integer serves every record.
    static PyObject* zero = PyLong_FromLong(0);  // immortal for the process
    if (PyDict_SetItem(record.ptr(), key, zero) < 0) throw py::error_already_set();
}

}  // namespace

const KeyGroup6& margin_rate_keys() {
    // Holds the addresses of the key variables, not the keys themselves, so a key is read only
    // when a record is built. With margin_rates, values[0] lands under LongMarginRatioByMoney and
    // values[5] under ShortMarginRatio.
    static const KeyGroup6 group = {&keys::LongMarginRatioByMoney,  &keys::ShortMarginRatioByMoney,
                                    &keys::LongMarginRatioByVolume, &keys::ShortMarginRatioByVolume,
                                    &keys::LongMarginRatio,         &keys::ShortMarginRatio};
    return group;
}

const KeyGroup5& option_cost_keys() {
    static const KeyGroup5 group = {&keys::FixedMargin, &keys::MiniMargin, &keys::Royalty, &keys::ExchFixedMargin,
                                    &keys::ExchMiniMargin};
    return group;
}

const KeyGroup6& commission_keys() {
    static const KeyGroup6 group = {&keys::OpenRatioByMoney,       &keys::OpenRatioByVolume,
                                    &keys::CloseRatioByMoney,      &keys::CloseRatioByVolume,
                                    &keys::CloseTodayRatioByMoney, &keys::CloseTodayRatioByVolume};
    return group;
}

const KeyGroup8& option_commission_keys() {
    // The first six entries repeat commission_keys in the same order; a change to one list has to
    // be made in the other for the two forms to stay aligned.
    static const KeyGroup8 group = {&keys::OpenRatioByMoney,       &keys::OpenRatioByVolume,
                                    &keys::CloseRatioByMoney,      &keys::CloseRatioByVolume,
                                    &keys::CloseTodayRatioByMoney, &keys::CloseTodayRatioByVolume,
                                    &keys::StrikeRatioByMoney,     &keys::StrikeRatioByVolume};
    return group;
}

const KeyGroup4& frozen_position_keys() {
    // Short comes before long within each pair, so callers must pass the short value first.
    static const KeyGroup4 group = {&keys::short_frozen_today, &keys::long_frozen_today, &keys::short_frozen_his,
                                    &keys::long_frozen_his};
    return group;
}

py::dict margin_rates(const std::array<py::object, 6>& values) { return with_values(margin_rate_keys(), values); }

py::dict option_margin_rates(const std::array<py::object, 5>& costs) {
    // The costs go in first because a dict keeps insertion order: five cost keys, then six zeros,
    // eleven keys in all.
    py::dict record = with_values(option_cost_keys(), costs);
    for (PyObject* const* key : margin_rate_keys()) set_zero(record, *key);
    return record;
}

py::dict commission_rates(const std::array<py::object, 6>& values) { return with_values(commission_keys(), values); }

py::dict option_commission_rates(const std::array<py::object, 8>& values) {
    return with_values(option_commission_keys(), values);
}

py::dict frozen_position(const std::array<py::object, 4>& values) {
    return with_values(frozen_position_keys(), values);
}

// The copy is shallow: the new record refers to the same value objects as the source. Keys outside
// the group are ignored, and a failed read drops the partly filled record through its destructor.
template <std::size_t N>
py::dict copy_group(const std::array<PyObject* const*, N>& group, py::handle source) {
    py::dict record;
    for (PyObject* const* key : group) {
        auto value = py::reinterpret_steal<py::object>(PyObject_GetItem(source.ptr(), *key));
        if (!value) throw py::error_already_set();
        if (PyDict_SetItem(record.ptr(), *key, value.ptr()) < 0) throw py::error_already_set();
    }
    return record;
}

template <std::size_t N>
py::dict zero_group(const std::array<PyObject* const*, N>& group) {
    py::dict record;
    for (PyObject* const* key : group) set_zero(record, *key);
    return record;
}

// The template bodies exist only in this source file, so other sources link against these
// instantiations. A group of another size needs its own line here; size 6 serves both the margin
// and the commission keys.
template py::dict copy_group<4>(const KeyGroup4&, py::handle);
template py::dict copy_group<5>(const KeyGroup5&, py::handle);
template py::dict copy_group<6>(const KeyGroup6&, py::handle);
template py::dict copy_group<8>(const KeyGroup8&, py::handle);
template py::dict zero_group<4>(const KeyGroup4&);
template py::dict zero_group<5>(const KeyGroup5&);
template py::dict zero_group<6>(const KeyGroup6&);
template py::dict zero_group<8>(const KeyGroup8&);

// A price of 120 with a multiplier of 10 gives 1200. The product is a new reference, which the
// returned object takes over.
py::object option_premium(py::handle price, py::handle multiplier) {
    PyObject* premium = PyNumber_Multiply(price.ptr(), multiplier.ptr());
    if (premium == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(premium);
}

// With premium 1200, fixed 3000 and minimum 3500 the sum 4200 is returned; a minimum of 5000 would
// be returned itself. The premium is passed in, and the price serves only to choose between the
// expression and the number path.
py::object option_margin(py::handle price, py::handle premium, py::handle fixed_margin, py::handle mini_margin) {
    py::object polars = host().polars;
    const int is_expr = PyObject_IsInstance(price.ptr(), polars.attr("Expr").ptr());
    if (is_expr < 0) throw py::error_already_set();
    // An expression stands for a whole column and has no single truth value, so the larger term
    // must be chosen by polars rather than by a comparison here.
    if (is_expr) {
        py::object lit = polars.attr("lit");
        py::list terms;
        terms.append(premium + lit(fixed_margin));
        terms.append(lit(mini_margin));
        return polars.attr("max_horizontal")(terms);
    }
    PyObject* sum = PyNumber_Add(premium.ptr(), fixed_margin.ptr());
    if (sum == nullptr) throw py::error_already_set();
    // Takes ownership of the sum before the comparison, which can fail; the raw pointer stays
    // valid while this object lives.
    py::object held = py::reinterpret_steal<py::object>(sum);
    const int greater = PyObject_RichCompareBool(mini_margin.ptr(), sum, Py_GT);
    if (greater < 0) throw py::error_already_set();
    // The minimum belongs to the caller, so it is borrowed and gains a reference. A NaN on either
    // side compares as not greater, which returns the sum.
    return greater ? py::reinterpret_borrow<py::object>(mini_margin) : held;
}

}  // namespace fxlink::records
