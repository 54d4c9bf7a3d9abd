// The QuoteRecord: a depth-market-data structure as a dict of its
// capitalised fields in name order, with NaN for the prices of empty book
// levels and, on an untraded day, for the day prices and turnover
// (records/empty_levels.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <vector>

namespace fxlink::marketdata {

// Where a structure type's fields lie in its sorted field list (-1: the type
// has no such field), and how each field is read.
struct QuoteLayout {
    PyObject* names = nullptr;  // tuple of interned field names, sorted (borrowed, lives for the process)
    Py_ssize_t count = 0;
    bool generic_getattr = false;  // the type uses plain attribute lookup
    std::vector<char> from_dict;   // per field: the instance dict holds its value when set
    Py_ssize_t instrument = -1, volume = -1;
    std::array<Py_ssize_t, 7>
        day{};  // LastPrice, AveragePrice, OpenPrice, ClosePrice, HighestPrice, LowestPrice, Turnover
    std::array<Py_ssize_t, 5> bid_volume{}, bid_price{}, ask_volume{}, ask_price{};
    bool complete = false;  // every field the empty-level rules read or write is present
    // The keys of the last instance dict read whole, in its order (strong
    // references), and the field index of each (-1: not a field read from
    // the dict). Structures of one type list their fields in one order, so
    // a read matches keys by identity instead of looking each field up.
    mutable std::vector<pybind11::object> dict_keys;
    mutable std::vector<Py_ssize_t> dict_fields;
};

// The layout of the structure's type, computed once per type. Needs the GIL;
// throws pybind11::error_already_set.
const QuoteLayout& layout_of(PyObject* structure);

// The field values of one structure (strong references), fetched on demand.
class QuoteFields {
public:
    QuoteFields(const QuoteLayout& layout, PyObject* structure);
    QuoteFields(const QuoteFields&) = delete;
    QuoteFields& operator=(const QuoteFields&) = delete;

    // The value at index i (borrowed), fetched when first asked; nullptr for
    // i < 0. The first ask takes every value that the structure's instance
    // dict holds in one pass; the others are read by attribute lookup.
    PyObject* at(Py_ssize_t i);
    // Fetches every field not yet fetched.
    void fetch_all();
    // Applies the empty-level rules to the fetched values (call after
    // fetch_all, and only for a complete layout).
    void normalise();
    // Replaces the value at index i by NaN.
    void set_nan(Py_ssize_t i);
    // A new dict of every field in name order (call after fetch_all).
    PyObject* to_record() const;

private:
    static constexpr Py_ssize_t kInline = 64;
    const QuoteLayout& layout_;
    PyObject* structure_;
    pybind11::object instance_dict_;  // held until its values are taken, then empty
    std::array<pybind11::object, kInline> inline_{};
    std::vector<pybind11::object> heap_;
    pybind11::object* values_;
    void take_from_dict();
};

// Python-equal tests of record values (fast paths for int and float).
bool is_positive(PyObject* v);
bool differs(PyObject* a, PyObject* b);

}  // namespace fxlink::marketdata
