#include "foundation/shown_values.h"

#include <pybind11/pybind11.h>

#include "foundation/host.h"
#include "foundation/repr_text.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace fxlink::dailylog {
namespace {

// A text that UTF-8 cannot encode (a lone surrogate) shows its escapes.
std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object escaped =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!escaped) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(escaped.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.ptr())));
}

// `text` (a str) cut to the limit, with its length.
std::string cut(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length <= kShownCharacters) return utf8_of(text);
    py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(text, 0, kShownCharacters));
    if (!head) throw py::error_already_set();
    return utf8_of(head.ptr()) + "...(共" + std::to_string(length) + "字符)";
}

py::object text_object(PyObject* value, bool repr) {
    PyObject* text = repr ? PyObject_Repr(value) : PyObject_Str(value);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// "{k!r: v!r, ...}" of an exact dict, each key and value cut on its own.
// Within Py_ReprEnter, so a dict that holds itself shows {...} there, as
// Python shows it.
std::string dict_text(PyObject* dict) {
    int entered = Py_ReprEnter(dict);
    if (entered != 0) {
        if (entered < 0) throw py::error_already_set();
        return "{...}";
    }
    struct Leave {
        PyObject* dict;
        ~Leave() { Py_ReprLeave(dict); }
    } leave{dict};
    std::string out = "{";
    bool first = true;
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(dict));  // a snapshot: reprs may run code
    if (!items) throw py::error_already_set();
    for (py::handle pair : items) {
        if (!first) out += ", ";
        first = false;
        out += cut(text_object(PyTuple_GET_ITEM(pair.ptr(), 0), true).ptr());
        out += ": ";
        out += cut(text_object(PyTuple_GET_ITEM(pair.ptr(), 1), true).ptr());
    }
    return out + "}";
}

// Characters of UTF-8 text: its bytes that begin one.
std::size_t characters(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

std::string shown_text(PyObject* value, bool repr) {
    try {
        if (PyDict_CheckExact(value) || PyList_CheckExact(value)) {
            // str and repr of a dict or list are one text, made here without
            // a text object per item; the common case is within the limit.
            // Where it cannot be made so (an item's repr fails, or its text
            // does not encode), Python's own text is taken below.
            std::string whole;
            try {
                values::append_repr(whole, value);
                if (characters(whole) <= static_cast<std::size_t>(kShownCharacters)) return whole;
                if (PyDict_CheckExact(value)) return dict_text(value);
            } catch (py::error_already_set&) {
                PyErr_Clear();
            }
        }
        py::object whole = text_object(value, repr);
        if (PyUnicode_GET_LENGTH(whole.ptr()) <= kShownCharacters) return utf8_of(whole.ptr());
        if (PyDict_CheckExact(value)) return dict_text(value);
        return cut(whole.ptr());
    } catch (py::error_already_set&) {
        return std::string("<") + Py_TYPE(value)->tp_name + ">";
    }
}

}  // namespace

std::string shown(PyObject* value) { return shown_text(value, false); }

std::string shown_repr(PyObject* value) { return shown_text(value, true); }

std::string shown_json(PyObject* value) {
    py::object dumps = host().json.attr("dumps");
    py::handle as_text(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    auto json = [&](py::handle v) { return dumps(v, "ensure_ascii"_a = false, "default"_a = as_text); };
    py::object whole = json(value);
    if (PyUnicode_GET_LENGTH(whole.ptr()) <= kShownCharacters || !PyDict_CheckExact(value)) {
        return PyDict_CheckExact(value) ? utf8_of(whole.ptr()) : cut(whole.ptr());
    }
    py::dict bounded;
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(value));
    if (!items) throw py::error_already_set();
    for (py::handle pair : items) {
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
        py::handle item = PyTuple_GET_ITEM(pair.ptr(), 1);
        py::object text = json(item);
        if (PyUnicode_GET_LENGTH(text.ptr()) > kShownCharacters) {
            bounded[key] = py::str(cut(text.ptr()));
        } else {
            bounded[key] = item;
        }
    }
    return utf8_of(json(bounded).ptr());
}

}  // namespace fxlink::dailylog
