/*
 * Binds the arguments of a fast call to a row of slots, one per parameter, and words the TypeError
 * when they do not fit. Positionals fill the slots from the left, keywords are then looked up by
 * name, and defaults fill what is still nullptr, so an empty slot means "not given" throughout.
 * The slots borrow from the caller's arguments and the signature's defaults; only objects made
 * during the call, such as the *args tuple, are owned, by the Bound that the caller must keep
 * while it reads the slots.
 */
#include "foundation/call_arguments.h"

#include <string>

namespace fxlink::arguments {
namespace {

// The index of keyword `name` among the parameters, -1 when none has it.
// Interned names match by identity, as the interpreter matches a def's.
Py_ssize_t index_of(const Signature& sig, PyObject* name) {
    const Py_ssize_t n = sig.count();
    for (Py_ssize_t i = 0; i < n; ++i)
        if (sig.names[i] == name) return i;
    // Reached only when no parameter name is the same object, for instance for a keyword built at
    // run time and passed through **; the text decides then.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int equal = PyUnicode_Compare(sig.names[i], name) == 0;
        if (equal) return i;
    }
    // PyUnicode_Compare returns -1 both for "less" and for a failure, so a failed comparison
    // counts as no match and its error is dropped here.
    if (PyErr_Occurred()) PyErr_Clear();
    return -1;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of the
// missing parameters of a def.
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) text += n == 2 ? " and " : (i + 1 == n ? ", and " : ", ");
        text += "'" + names[i] + "'";
    }
    return text;
}

const char* utf8(PyObject* name) {
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return text;
}

// Returns false so that bind can return the call itself. In a def's wording self counts on both
// sides: a method with one required and one optional parameter, called with 4 values, "takes from
// 2 to 3" and "5 were given".
bool too_many(const Signature& sig, Py_ssize_t nargs) {
    if (sig.wording == Wording::constructor) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", sig.name, sig.count(),
                     nargs);
        return false;
    }
    const Py_ssize_t most = sig.count() + sig.self_count;
    const Py_ssize_t given = nargs + sig.self_count;
    const bool defaults = sig.required < sig.count();
    const std::string takes =
        defaults ? "from " + std::to_string(sig.required + sig.self_count) + " to " + std::to_string(most)
                 : std::to_string(most);
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", sig.name, takes.c_str(),
                 defaults || most != 1 ? "s" : "", given, given == 1 ? "was" : "were");
    return false;
}

// Positionals have filled the slots below nargs, so the search starts there; true means that
// keywords supplied the rest.
bool missing(const Signature& sig, Py_ssize_t nargs, PyObject* const* values) {
    std::vector<std::string> names;
    for (Py_ssize_t i = nargs; i < sig.required; ++i)
        if (values[i] == nullptr) {
            if (sig.wording == Wording::constructor) {
                PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", sig.name,
                             utf8(sig.names[i]), i + 1);
                return false;
            }
            names.emplace_back(utf8(sig.names[i]));
        }
    if (names.empty()) return true;
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", sig.name, names.size(),
                 names.size() == 1 ? "" : "s", listed(names).c_str());
    return false;
}

}  // namespace

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, Bound& out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t count = sig.count();
    // A signature's parameters plus its *args and **kwargs slots must fit in the kCapacity entries
    // of values_.
    PyObject** values = out.values_;
    // The constructors' wording tells too many positionals first, as the
    // interpreter's argument parser of builtins does; a def tells them after
    // the keywords.
    if (nargs > count && !sig.star_args && sig.wording == Wording::constructor) return too_many(sig, nargs);
    const Py_ssize_t positional = nargs < count ? nargs : count;
    for (Py_ssize_t i = 0; i < positional; ++i) values[i] = args[i];
    for (Py_ssize_t i = positional; i < count; ++i) values[i] = nullptr;
    Py_ssize_t extra = count;
    if (sig.star_args) {
        PyObject* rest = PyTuple_New(nargs > count ? nargs - count : 0);
        if (!out.own(rest)) return false;
        // PyTuple_SET_ITEM takes over a reference while args are borrowed, so each item gets a new
        // one first.
        for (Py_ssize_t i = count; i < nargs; ++i)
            PyTuple_SET_ITEM(rest, i - count, pybind11::reinterpret_borrow<pybind11::object>(args[i]).release().ptr());
        values[extra++] = rest;
    }
    PyObject* kwargs = nullptr;
    if (sig.star_kwargs) {
        kwargs = PyDict_New();
        if (!out.own(kwargs)) return false;
        values[extra++] = kwargs;
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positionals in args: with nargs 2, the second keyword (k = 1)
        // has its value in args[3].
        PyObject* value = args[nargs + k];
        const Py_ssize_t index = index_of(sig, name);
        if (index < 0) {
            if (kwargs != nullptr) {
                if (PyDict_SetItem(kwargs, name, value) < 0) return false;
                continue;
            }
            if (sig.drop_kwargs) continue;
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.name, name);
            return false;
        }
        // A filled slot means that the parameter came by position already, or by an earlier
        // keyword.
        if (values[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", sig.name, sig.names[index]);
            return false;
        }
        values[index] = value;
    }
    if (nargs > count && !sig.star_args) return too_many(sig, nargs);
    if (nargs < sig.required && !missing(sig, nargs, values)) return false;
    // defaults and fills start at the first optional parameter: with required 1, the parameter at
    // index 2 uses entry 1.
    for (Py_ssize_t i = sig.required; i < count; ++i) {
        if (values[i] != nullptr) continue;
        const std::size_t d = static_cast<std::size_t>(i - sig.required);
        switch (sig.fills[d]) {
            case Fill::object:
                values[i] = sig.defaults[d];
                break;
            case Fill::new_dict:
                values[i] = PyDict_New();
                if (!out.own(values[i])) return false;
                break;
            case Fill::absent:
                break;  // stays nullptr
        }
    }
    return true;
}

}  // namespace fxlink::arguments
