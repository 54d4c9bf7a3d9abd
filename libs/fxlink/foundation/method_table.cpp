/*
 * Turns table rows into Python callables. Each row's parameters become a Signature that is
 * checked, put in the slot its body's fast-call entry reads, and rendered as text ahead of the
 * documentation. Both install functions and bound_function go through definition(), so the slot is
 * filled before a callable exists. Names, defaults, signatures and definitions are kept for good,
 * because the function objects point into them. A badly formed row throws std::logic_error when it
 * is installed, not when it is called.
 */
#include "foundation/method_table.h"

#include <map>
#include <stdexcept>
#include <string>

#include "foundation/class_registry.h"

namespace py = pybind11;

namespace fxlink::methods {
namespace {

using arguments::Signature;
using Kind = Default::Kind;

// Interned and kept for the life of the process, as the classes are.
PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;
}

// The default object of parameter `p` of method `method` of class `owner`
// (empty for a module function); a new reference, kept by the signature.
PyObject* default_object(const Param& p, const std::string& owner, const char* method) {
    switch (p.value.kind) {
        // Both show None; the fill that make_signature records beside the default tells a call
        // which of the two it is.
        case Kind::none:
        case Kind::absent:
            Py_RETURN_NONE;
        case Kind::boolean:
            return PyBool_FromLong(p.value.boolean);
        case Kind::integer:
            return PyLong_FromLongLong(p.value.integer);
        case Kind::real:
            return PyFloat_FromDouble(p.value.real);
        case Kind::text:
            return interned(p.value.text);
        case Kind::shared:
            return classes::default_arg(owner, std::string(method) + "." + p.name).release().ptr();
        case Kind::new_dict:
            return PyDict_New();  // what the signature shows; each call gets its own
        // Required and star parameters end here; make_signature handles those kinds itself and
        // does not ask for their default.
        default:
            throw std::logic_error(std::string(method) + "() parameter " + p.name + " has no default");
    }
}

std::string repr(PyObject* value) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(value));
    if (!text) throw py::error_already_set();
    return text.cast<std::string>();
}

// The row's signature. `owner` is the class name ("" for a module function).
Signature* make_signature(const Row& row, const std::string& owner) {
    auto* sig = new Signature();
    const bool is_constructor = row.binding.wording == arguments::Wording::constructor;
    sig->wording = row.binding.wording;
    // A constructor goes by its class's name instead of the row's. The string is allocated and
    // kept because the signature holds only the pointer.
    sig->name = is_constructor ? (new std::string(owner))->c_str() : row.name;
    sig->self_count = owner.empty() ? 0 : 1;
    bool optional = false, starred = false;
    for (const Param& p : row.params) {
        const std::string where = owner + (owner.empty() ? "" : ".") + row.name + "() parameter " + p.name;
        // Star parameters set flags and `continue`, so they enter neither the names nor the
        // defaults.
        switch (p.value.kind) {
            case Kind::star_args:
                if (starred || sig->star_args) throw std::logic_error(where + ": *args after ** or twice");
                sig->star_args = true;
                continue;
            case Kind::star_kwargs:
            case Kind::dropped_kwargs:
                if (starred) throw std::logic_error(where + ": ** twice");
                starred = true;
                sig->star_kwargs = p.value.kind == Kind::star_kwargs;
                sig->drop_kwargs = p.value.kind == Kind::dropped_kwargs;
                continue;
            default:
                break;
        }
        // Nothing may follow a star parameter: a row such as (a, *args, b) is refused, so there
        // are no keyword-only parameters.
        if (sig->star_args || starred) throw std::logic_error(where + ": a parameter after *args or **");
        sig->names.push_back(interned(p.name));
        if (p.value.kind == Kind::required) {
            // Defaults belong to the last names, the default of name i being defaults[i -
            // required]. A required parameter after an optional one would shift that pairing.
            if (optional) throw std::logic_error(where + ": a required parameter after an optional one");
            ++sig->required;
        } else {
            optional = true;
            PyObject* value = default_object(p, owner, row.name);
            if (value == nullptr) throw py::error_already_set();
            sig->defaults.push_back(value);
            // One fill per default, at the same index. For new_dict the stored dict serves the
            // shown signature only.
            sig->fills.push_back(p.value.kind == Kind::new_dict ? arguments::Fill::new_dict
                                 : p.value.kind == Kind::absent ? arguments::Fill::absent
                                                                : arguments::Fill::object);
        }
    }
    // The two extra places are for the *args tuple and the **kwargs dict that follow the
    // parameters, counted whether or not the row has them.
    if (sig->count() + 2 > arguments::Bound::kCapacity) throw std::logic_error(owner + "." + row.name + ": too many");
    return sig;
}

// "name($self, /, a, b='', *args, **kw)\n--\n\n" and the row's text: the
// text signature that inspect reads, then __doc__.
std::string documented(const Row& row, const Signature& sig) {
    std::string text = std::string(row.name) + "(";
    std::string sep;
    if (sig.self_count == 1) {
        text += "$self, /";
        sep = ", ";
    }
    // Counts plain parameters only, as the star cases skip the increment.
    Py_ssize_t i = 0;
    for (const Param& p : row.params) {
        text += sep;
        sep = ", ";
        switch (p.value.kind) {
            case Kind::star_args:
                text += std::string("*") + p.name;
                continue;
            case Kind::star_kwargs:
            case Kind::dropped_kwargs:
                text += std::string("**") + p.name;
                continue;
            default:
                break;
        }
        text += p.name;
        // For (a, b='', c=None) required is 1, so a shows no default, b (i = 1) shows defaults[0]
        // and c (i = 2) shows defaults[1].
        if (i >= sig.required) text += "=" + repr(sig.defaults[i - sig.required]);
        ++i;
    }
    text += ")\n--\n\n";
    if (row.doc != nullptr) text += row.doc;
    return text;
}

// The same default: the very object where it is a shared dict or list, an
// equal value of the same type otherwise.
bool same_default(PyObject* a, PyObject* b) {
    if (a == b) return true;
    // Python holds 1, 1.0 and True equal, so the types are compared first. Two dicts or lists with
    // equal content still differ here, since a body could change the shared object.
    if (PyDict_Check(a) || PyList_Check(a) || Py_TYPE(a) != Py_TYPE(b)) return false;
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

bool same_signature(const Signature& a, const Signature& b) {
    // Equal sizes and fills come first, so the loop can index both sides alike. It compares only
    // `object` fills: each signature has its own new_dict dict, and absent is None in both.
    if (a.defaults.size() != b.defaults.size() || a.fills != b.fills) return false;
    for (std::size_t i = 0; i < a.defaults.size(); ++i)
        if (a.fills[i] == arguments::Fill::object && !same_default(a.defaults[i], b.defaults[i])) return false;
    // Names are interned, so comparing their pointers compares their text. The method's own name
    // is left out: one body may be bound under two names.
    return a.names == b.names && a.required == b.required && a.star_args == b.star_args &&
           a.star_kwargs == b.star_kwargs && a.drop_kwargs == b.drop_kwargs && a.wording == b.wording &&
           a.self_count == b.self_count;
}

// The row's method definition, made once for the life of the process; a
// body bound by two rows must bind the same parameters.
PyMethodDef* definition(const Row& row, const std::string& owner) {
    Signature* sig = make_signature(row, owner);
    // The slot belongs to the body, not to the row, so each row that binds this body meets the
    // same one.
    const Signature*& slot = *row.binding.signature;
    if (slot != nullptr && !same_signature(*slot, *sig))
        throw std::logic_error(owner + "." + row.name + " binds a body that another method binds differently");
    // The first row to bind the body fills the slot; a later row that matches leaves it as it is.
    if (slot == nullptr) slot = sig;
    auto* doc = new std::string(documented(row, *slot));
    // The definition keeps the bare doc pointer, hence the string on the heap. The cast by way of
    // void (*)() avoids a compiler warning about unlike function types; the flags tell the
    // interpreter the real one.
    auto* def =
        new PyMethodDef{row.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(row.binding.entry)),
                        METH_FASTCALL | METH_KEYWORDS, doc->c_str()};
    return def;
}

std::string class_name(py::handle cls) { return py::str(cls.attr("__name__")).cast<std::string>(); }

}  // namespace

void install(py::handle cls, const Table& table) {
    const std::string owner = class_name(cls);
    for (std::size_t i = 0; i < table.count; ++i) {
        classes::add_native_method(cls, definition(table.rows[i], owner));
    }
}

void install(py::module_& module, const Table& table) {
    for (std::size_t i = 0; i < table.count; ++i) {
        const Row& row = table.rows[i];
        PyMethodDef* def = definition(row, "");
        // The module itself is passed to the bodies as `self`, and its name becomes the function's
        // __module__.
        PyObject* fn = PyCFunction_NewEx(def, module.ptr(), module.attr("__name__").ptr());
        if (fn == nullptr) throw py::error_already_set();
        // Plain attribute assignment: a name the module already has is replaced, not refused as it
        // is for a class.
        module.attr(row.name) = py::reinterpret_steal<py::object>(fn);
    }
}

py::object bound_function(const Row& row, PyObject* self) {
    // One definition per row, so that atexit.unregister finds what register
    // was given.
    static auto* made = new std::map<const Row*, PyMethodDef*>();
    // Keyed by the row's address, so a row must outlive its use here, as a static table does. If
    // definition() throws, the entry stays null and the next call tries again.
    PyMethodDef*& def = (*made)[&row];
    if (def == nullptr) def = definition(row, "");
    PyObject* fn = PyCFunction_New(def, self);
    if (fn == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

}  // namespace fxlink::methods
