/*
 * Turns a market-data structure into a record dict while keeping the cost per tick low. layout_of
 * works out once per type where each field lies and how it may be read; QuoteFields then holds one
 * structure's values by those indexes. A caller can look at a few fields through at, then calls
 * fetch_all, normalise and to_record in that order. The cached layouts also remember the key order
 * of the last instance dict, so reading a quote changes shared state and needs the GIL.
 */
#include "marketdata/quote_record.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <unordered_map>

#include "foundation/cpython_private.h"
#include "records/empty_levels.h"
#include "records/field_dict.h"
#include "records/keys/common.h"
#include "records/keys/positions.h"

namespace py = pybind11;

namespace fxlink::marketdata {
namespace {

PyObject* zero_int() {
    static PyObject* zero = PyLong_FromLong(0);
    return zero;
}

Py_ssize_t index_of(PyObject* names, PyObject* key) {
    const Py_ssize_t n = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        // Interned names usually match by pointer, which saves the text comparison.
        if (name == key) return i;
        int eq = PyUnicode_Compare(name, key);
        // PyUnicode_Compare returns -1 both for "sorts before" and for failure, so the pending
        // error has to be checked as well.
        if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (eq == 0) return i;
    }
    return -1;
}

std::unique_ptr<QuoteLayout> compute_layout(PyObject* structure) {
    auto layout = std::make_unique<QuoteLayout>();
    PyObject* names = records::field_names(structure);
    if (names == nullptr) throw py::error_already_set();
    layout->names = names;
    layout->count = PyTuple_GET_SIZE(names);
    PyTypeObject* type = Py_TYPE(structure);
    // A type with its own attribute lookup may answer differently from its instance dict, so the
    // dict is read directly just for types with the generic lookup.
    layout->generic_getattr = type->tp_getattro == PyObject_GenericGetAttr;
    layout->from_dict.assign(static_cast<size_t>(layout->count), 0);
    for (Py_ssize_t i = 0; i < layout->count; ++i) {
        // A data descriptor on the type wins over the instance dict.
        PyObject* descr = cpython::find_in_type(type, PyTuple_GET_ITEM(names, i));
        // Without a set slot a descriptor, such as a plain function, loses to the instance dict,
        // so the dict's value may still be used for that field.
        bool data_descr = descr != nullptr && Py_TYPE(descr)->tp_descr_set != nullptr;
        layout->from_dict[static_cast<size_t>(i)] = data_descr ? 0 : 1;
    }
    layout->instrument = index_of(names, keys::InstrumentID);
    layout->volume = index_of(names, keys::Volume);
    const auto& day = records::day_price_keys();
    for (size_t k = 0; k < day.size(); ++k) layout->day[k] = index_of(names, day[k]);
    const records::BookLevelKeys& levels = records::book_level_keys();
    for (size_t k = 0; k < records::kBookLevels; ++k) {
        layout->bid_volume[k] = index_of(names, levels.bid_volume[k]);
        layout->bid_price[k] = index_of(names, levels.bid_price[k]);
        layout->ask_volume[k] = index_of(names, levels.ask_volume[k]);
        layout->ask_price[k] = index_of(names, levels.ask_price[k]);
    }
    // One missing field is enough to clear this flag. normalise depends on it: set_nan does not
    // check its index, and -1 would write outside the values. The instrument is left out because
    // the rules do not use it.
    layout->complete = layout->volume >= 0;
    for (Py_ssize_t i : layout->day) layout->complete = layout->complete && i >= 0;
    for (const auto* side : {&layout->bid_volume, &layout->bid_price, &layout->ask_volume, &layout->ask_price})
        for (Py_ssize_t i : *side) layout->complete = layout->complete && i >= 0;
    return layout;
}

// A type's layout, with a reference to the type, so a cached pointer never
// names another type.
struct CachedLayout {
    py::object type;
    std::unique_ptr<QuoteLayout> layout;
};

// Structure type -> its cached layout. Guarded by the GIL; kept until exit
// on purpose, so its references are never dropped.
std::unordered_map<PyTypeObject*, CachedLayout>& layouts() {
    static auto* map = new std::unordered_map<PyTypeObject*, CachedLayout>();
    return *map;
}

// Steals `result`.
bool truth(PyObject* result) {
    int t;
    {
        // The scope releases the comparison result before anything is thrown.
        auto owned = py::reinterpret_steal<py::object>(result);
        if (!owned) throw py::error_already_set();
        t = PyObject_IsTrue(owned.ptr());
    }
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

bool compare(PyObject* v, int op) {
    int r = PyObject_RichCompareBool(v, zero_int(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

const QuoteLayout& layout_of(PyObject* structure) {
    static PyTypeObject* last_type = nullptr;
    static const QuoteLayout* last_layout = nullptr;
    PyTypeObject* type = Py_TYPE(structure);
    // Consecutive quotes tend to share a type, so the last answer is kept in front of the map. The
    // pointer stays good when the map grows, since each layout has its own allocation and entries
    // are not removed.
    if (type == last_type) return *last_layout;
    auto& map = layouts();
    auto it = map.find(type);
    if (it == map.end()) {
        // If this throws, nothing has been cached yet and the next call for the type computes the
        // layout again.
        auto layout = compute_layout(structure);
        auto held = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
        it = map.emplace(type, CachedLayout{std::move(held), std::move(layout)}).first;
    }
    last_type = type;
    last_layout = it->second.layout.get();
    return *last_layout;
}

QuoteFields::QuoteFields(const QuoteLayout& layout, PyObject* structure) : layout_(layout), structure_(structure) {
    // Up to 64 fields fit in the object itself and need no allocation; 65 go to the heap. values_
    // may thus point into this very object, which is why copying is deleted.
    if (layout.count > kInline) {
        heap_.resize(static_cast<size_t>(layout.count));
        values_ = heap_.data();
    } else {
        values_ = inline_.data();
    }
    if (layout.generic_getattr) instance_dict_ = py::reinterpret_borrow<py::object>(cpython::instance_dict(structure));
}

PyObject* QuoteFields::at(Py_ssize_t i) {
    if (i < 0) return nullptr;
    if (values_[i]) return values_[i].ptr();
    // Every tick needs most fields (the filter compares up to 21), and one
    // pass over the dict costs less than looking up even the instrument and
    // the volume first.
    if (instance_dict_) {
        take_from_dict();
        if (values_[i]) return values_[i].ptr();
    }
    // Reached for fields the dict did not supply, such as those behind a data descriptor or held
    // on the class.
    PyObject* value = PyObject_GetAttr(structure_, PyTuple_GET_ITEM(layout_.names, i));
    if (value == nullptr) throw py::error_already_set();
    values_[i] = py::reinterpret_steal<py::object>(value);
    return value;
}

// Takes every field value that the instance dict holds in one pass over it;
// the dict is released then.
void QuoteFields::take_from_dict() {
    auto& keys = layout_.dict_keys;
    auto& fields = layout_.dict_fields;
    Py_ssize_t pos = 0;
    size_t j = 0;
    PyObject* key;
    PyObject* value;
    std::vector<py::object> replaced;  // released after the pass: a release may run code
    while (PyDict_Next(instance_dict_.ptr(), &pos, &key, &value)) {
        if (j == keys.size()) {
            keys.emplace_back();
            fields.push_back(-1);
        }
        // For the first structure of a type each remembered key is empty, so each is looked up;
        // later ones with the same keys in the same order match by pointer. If A, B, C are
        // remembered and a dict holds A, C, then C replaces B in the second position, and the next
        // full dict looks B up again.
        if (keys[j].ptr() != key) {
            Py_ssize_t i = PyUnicode_Check(key) ? index_of(layout_.names, key) : -1;
            if (i >= 0 && !layout_.from_dict[static_cast<size_t>(i)]) i = -1;  // a data descriptor wins
            if (keys[j]) replaced.push_back(std::move(keys[j]));
            keys[j] = py::reinterpret_borrow<py::object>(key);
            fields[j] = i;
        }
        const Py_ssize_t i = fields[j++];
        // A value fetched earlier is kept, so pointers already handed out by at stay valid.
        if (i >= 0 && !values_[i]) values_[i] = py::reinterpret_borrow<py::object>(value);
    }
    // An empty instance_dict_ marks the pass as done; at then goes straight to attribute lookup
    // for what is still missing.
    instance_dict_ = py::object();
    replaced.clear();
}

// The dict pass comes first so that the loop is left with just the fields needing a separate
// lookup.
void QuoteFields::fetch_all() {
    if (instance_dict_) take_from_dict();
    for (Py_ssize_t i = 0; i < layout_.count; ++i)
        if (!values_[i]) at(i);
}

namespace {

// The fetched fields of a structure whose type has every field the rules
// name (QuoteLayout::complete), as the rules see them.
class FieldsQuote {
public:
    FieldsQuote(const QuoteLayout& layout, QuoteFields& fields) : layout_(layout), fields_(fields) {}

    // A complete layout has no negative index here, so at returns a value or throws, and the rules
    // do not meet a null pointer.
    bool day_volume_is_zero() { return records::volume_is_zero(fields_.at(layout_.volume)); }
    void clear_day_field(std::size_t k) { fields_.set_nan(layout_.day[k]); }
    bool level_volume_is_zero(records::Side side, std::size_t level) {
        return records::volume_is_zero(
            fields_.at(side == records::Side::Bid ? layout_.bid_volume[level] : layout_.ask_volume[level]));
    }
    void clear_level_price(records::Side side, std::size_t level) {
        fields_.set_nan(side == records::Side::Bid ? layout_.bid_price[level] : layout_.ask_price[level]);
    }

private:
    const QuoteLayout& layout_;
    QuoteFields& fields_;
};

}  // namespace

void QuoteFields::normalise() {
    FieldsQuote quote(layout_, *this);
    records::apply_empty_level_rules(quote);
}

// Replaces the held value alone; the structure it came from keeps its own price.
void QuoteFields::set_nan(Py_ssize_t i) { values_[i] = py::reinterpret_borrow<py::object>(records::nan_value()); }

PyObject* QuoteFields::to_record() const {
    auto record = py::reinterpret_steal<py::object>(cpython::new_dict_for(layout_.count));
    if (!record) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < layout_.count; ++i) {
        // Each slot must be filled by now, as a null value cannot be stored in a dict. The dict
        // takes its own references, so the record outlives this object.
        if (PyDict_SetItem(record.ptr(), PyTuple_GET_ITEM(layout_.names, i), values_[i].ptr()) < 0)
            throw py::error_already_set();
    }
    return record.release().ptr();
}

bool is_positive(PyObject* v) {
    if (PyLong_CheckExact(v)) return Py_SIZE(v) > 0;
    // NaN compares false here, so a price blanked by the empty-level rules is not positive.
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v) > 0.0;
    return compare(v, Py_GT);
}

bool differs(PyObject* a, PyObject* b) {
    // Two NaN values differ, even when both are the same object, just as with Python's != on
    // floats.
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) return PyFloat_AS_DOUBLE(a) != PyFloat_AS_DOUBLE(b);
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        if (a == b) return false;
        int oa = 0, ob = 0;
        long long x = PyLong_AsLongLongAndOverflow(a, &oa);
        long long y = PyLong_AsLongLongAndOverflow(b, &ob);
        // An int beyond the long long range is returned as -1 with the overflow flag set, so 2**70
        // and 2**80 would look equal; such values go on to the general comparison.
        if (oa == 0 && ob == 0) return x != y;
    }
    // PyObject_RichCompareBool would treat one object as equal to itself without asking it; this
    // call leaves the answer to the type, and truth converts a result that need not be a bool.
    return truth(PyObject_RichCompare(a, b, Py_NE));
}

}  // namespace fxlink::marketdata
