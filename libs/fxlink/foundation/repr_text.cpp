/*
 * Appends a value's Python repr to a C++ string, writing common exact types directly and leaving
 * everything else, subclasses included, to PyObject_Repr. append_repr picks the path and recurses
 * through append_dict and append_list, which guard each container with Entered. The GIL must be
 * held; a Python error is thrown as error_already_set, and what was appended before it stays in
 * `out`.
 */
#include "foundation/repr_text.h"

#include <pybind11/pybind11.h>

#include <memory>

namespace py = pybind11;

namespace fxlink::values {
namespace {

// Python's own repr of `value`, appended.
void append_python_repr(std::string& out, PyObject* value) {
    auto text = py::reinterpret_steal<py::object>(PyObject_Repr(value));
    if (!text) throw py::error_already_set();
    Py_ssize_t size = 0;
    // A custom __repr__ may return a lone surrogate, which has no UTF-8 form; the call then fails
    // with an error set.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    out.append(utf8, static_cast<std::size_t>(size));
}

// An ASCII text that repr shows as itself between single quotes: no quote,
// backslash or control character in it.
bool plain_ascii(PyObject* text) {
    if (!PyUnicode_IS_ASCII(text)) return false;
    const auto* c = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const unsigned char ch = c[i];
        // A double quote alone would not change the quoting, but it too takes the slower path
        // through Python's repr.
        if (ch < 0x20 || ch >= 0x7f || ch == '\'' || ch == '"' || ch == '\\') return false;
    }
    return true;
}

// Within Py_ReprEnter, as the containers' own reprs: a container met again
// inside itself shows as "{...}" or "[...]"; and within the interpreter's
// recursion limit.
class Entered {
public:
    explicit Entered(PyObject* container) : container_(container) {
        if (Py_EnterRecursiveCall(" while getting the repr of an object")) throw py::error_already_set();
        state_ = Py_ReprEnter(container);
        // The destructor does not run when a constructor throws, so the recursion count is given
        // back here.
        if (state_ < 0) {
            Py_LeaveRecursiveCall();
            throw py::error_already_set();
        }
    }
    ~Entered() {
        // Only the Entered that set the mark removes it. With state 1 the mark belongs to an outer
        // frame still writing the same container.
        if (state_ == 0) Py_ReprLeave(container_);
        Py_LeaveRecursiveCall();
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    bool again() const { return state_ > 0; }

private:
    PyObject* container_;
    int state_ = 0;
};

void append_dict(std::string& out, PyObject* dict) {
    Entered entered(dict);
    if (entered.again()) {
        out += "{...}";
        return;
    }
    out += '{';
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool first = true;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // Held: a repr that runs code may change the dict meanwhile.
        py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
        if (!first) out += ", ";
        first = false;
        append_repr(out, k.ptr());
        out += ": ";
        append_repr(out, v.ptr());
    }
    out += '}';
}

void append_list(std::string& out, PyObject* list) {
    Entered entered(list);
    if (entered.again()) {
        out += "[...]";
        return;
    }
    out += '[';
    // The size is read anew each turn and the item is held, since an item's repr may run code that
    // shortens the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
        if (i > 0) out += ", ";
        append_repr(out, item.ptr());
    }
    out += ']';
}

// PyOS_double_to_string allocates with Python's allocator, so its buffer must go back through
// PyMem_Free, not delete.
struct PyMemFree {
    void operator()(char* p) const { PyMem_Free(p); }
};

}  // namespace

void append_repr(std::string& out, PyObject* value) {
    // Exact types only, here and below: a subclass may define its own __repr__.
    if (PyUnicode_CheckExact(value) && plain_ascii(value)) {
        out += '\'';
        out.append(static_cast<const char*>(PyUnicode_DATA(value)),
                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
        out += '\'';
    } else if (value == Py_None) {
        out += "None";
    } else if (value == Py_True) {
        out += "True";
    } else if (value == Py_False) {
        out += "False";
    } else if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        // Beyond 64 bits, such as 2**63, Python writes the digits.
        if (overflow != 0) return append_python_repr(out, value);
        // -1 is both a valid value and the error mark, so only a pending error tells them apart.
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        out += std::to_string(n);
    } else if (PyFloat_CheckExact(value)) {
        // As float.__repr__ makes it.
        std::unique_ptr<char, PyMemFree> text(
            PyOS_double_to_string(PyFloat_AS_DOUBLE(value), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr));
        if (!text) throw py::error_already_set();
        // Format 'r' gives the shortest digits that read back as the same value, and the flag adds
        // ".0" to whole numbers: 2.0 gives "2.0", not "2".
        out += text.get();
    } else if (PyDict_CheckExact(value)) {
        append_dict(out, value);
    } else if (PyList_CheckExact(value)) {
        append_list(out, value);
    } else {
        append_python_repr(out, value);
    }
}

}  // namespace fxlink::values
