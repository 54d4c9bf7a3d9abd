/*
 * Tests Python arguments and turns a failed test into a Python exception thrown as a C++ one. The
 * public functions return silently when the value passes; otherwise they build a message from the
 * function, argument and type names and end in one shared raising helper. Channels are judged by
 * the methods they offer, not by their class, and container checks stop at the first bad element.
 * The code calls into Python throughout, so the GIL must be held.
 */
#include "foundation/argument_checks.h"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace fxlink::arguments {
namespace {

constexpr const char* kReplyChannels[] = {"rtn_queue", "quote_queue", "ans_queue", "ans_order_queue"};

std::string type_name(PyObject* value) { return Py_TYPE(value)->tp_name; }

std::string argument(const char* function, const char* name) {
    return std::string(function) + "() argument '" + name + "'";
}

// The Python error must be set before the throw, because error_already_set takes over the pending
// error when it is constructed.
[[noreturn]] void refuse(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void wrong_type(PyObject* value, const char* function, const char* name, const char* wanted) {
    refuse(PyExc_TypeError, argument(function, name) + " must be " + wanted + ", not " + type_name(value));
}

// A failed lookup leaves a Python error pending; it is cleared so that the answer is a plain false
// and the caller can raise its own message.
bool has_method(PyObject* value, const char* method) {
    auto attr = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, method));
    if (!attr) {
        PyErr_Clear();
        return false;
    }
    return PyCallable_Check(attr.ptr()) != 0;
}

bool is_channel(PyObject* value, ChannelUse use) {
    if (!has_method(value, "put") || !has_method(value, "get")) return false;
    // Reading needs an iterator slot on the type itself. A standard queue.Queue, with put and get
    // but no __iter__, passes for put and is refused for read.
    return use == ChannelUse::put || Py_TYPE(value)->tp_iter != nullptr;
}

// "tcp://host:port" or "host:port" with a host and a whole-number port, as
// front selection takes an address apart.
bool is_front_address(PyObject* text) {
    py::str address = py::reinterpret_borrow<py::str>(text);
    if (address.attr("startswith")("tcp://").cast<bool>()) address = address[py::slice(6, std::nullopt, std::nullopt)];
    py::list parts = address.attr("split")(":", 1);
    if (py::len(parts) != 2 || py::len(parts[0].attr("strip")()) == 0) return false;
    auto port = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(parts[1].attr("strip")().ptr(), 10));
    if (!port) {
        PyErr_Clear();
        return false;
    }
    const long number = PyLong_AsLong(port.ptr());
    port = py::object();
    // A port too large for a long comes back as -1 with an error pending; the error is cleared and
    // the range test below then refuses -1. Ports 1 to 65535 pass.
    if (number == -1 && PyErr_Occurred()) PyErr_Clear();
    return number > 0 && number < 65536;
}

void require_address(PyObject* text, const char* function, const char* name) {
    if (!is_front_address(text)) {
        refuse(PyExc_ValueError, argument(function, name) + ": " + py::repr(text).cast<std::string>() +
                                     " is not a front address of the form tcp://host:port");
    }
}

}  // namespace

void require_text(PyObject* value, const char* function, const char* name) {
    if (!PyUnicode_Check(value)) wrong_type(value, function, name, "a text (str)");
}

void require_front_addresses(PyObject* value, const char* function, const char* name) {
    if (PyUnicode_Check(value)) {
        // Only an empty text given on its own passes; an empty text inside a list reaches the
        // address check and is refused.
        if (PyUnicode_GET_LENGTH(value) > 0) require_address(value, function, name);
        return;
    }
    if (!PyList_Check(value)) wrong_type(value, function, name, "a front address (str) or a list of them");
    py::list addresses = py::reinterpret_borrow<py::list>(value);
    for (py::handle address : addresses) {
        if (!PyUnicode_Check(address.ptr())) {
            refuse(PyExc_TypeError,
                   argument(function, name) + " must hold front addresses (str), not " + type_name(address.ptr()));
        }
        require_address(address.ptr(), function, name);
    }
}

void require_channel_or_none(PyObject* value, const char* function, const char* name, ChannelUse use) {
    if (value == Py_None || is_channel(value, use)) return;
    wrong_type(value, function, name,
               use == ChannelUse::read ? "a channel it can read (a ThreadChan) or None"
                                       : "a channel (with put and get, such as a ThreadChan) or None");
}

void require_channel(PyObject* value, const char* function, const char* name, const char* why) {
    constexpr const char kWanted[] = "a channel it can read (a ThreadChan)";
    // Tested first, since the channel check and the type name below both dereference the value.
    // None needs no case of its own: it has no put method, so it fails as a channel.
    if (value == nullptr)
        refuse(PyExc_TypeError, argument(function, name) + " is missing: it must be " + kWanted + ", since " + why);
    if (!is_channel(value, ChannelUse::read))
        refuse(PyExc_TypeError,
               argument(function, name) + " must be " + kWanted + ", not " + type_name(value) + ": " + why);
}

void require_channel_list(PyObject* value, const char* function, const char* name) {
    if (!PyList_Check(value)) wrong_type(value, function, name, "a list of channels");
    py::list channels = py::reinterpret_borrow<py::list>(value);
    for (py::handle channel : channels) {
        if (!is_channel(channel.ptr(), ChannelUse::put)) {
            refuse(PyExc_TypeError, argument(function, name) + " must hold channels (with put and get), not " +
                                        type_name(channel.ptr()));
        }
    }
}

void require_notify(PyObject* value, const char* function, const char* name) {
    if (!PyDict_Check(value)) wrong_type(value, function, name, "a dict of reply channels");
    // Other keys in the dict are not looked at. A key that is present but holds None is refused,
    // unlike an absent one.
    for (const char* key : kReplyChannels) {
        PyObject* channel = PyDict_GetItemString(value, key);  // borrowed; never raises
        if (channel != nullptr && !is_channel(channel, ChannelUse::put)) {
            refuse(PyExc_TypeError, argument(function, name) + "['" + key +
                                        "'] must be a channel (with put and get), not " + type_name(channel));
        }
    }
}

void require_id_filter(PyObject* value, const char* function, const char* name) {
    if (value == Py_None || PyUnicode_Check(value)) return;
    constexpr const char* kWanted = "a text or a list, tuple or set of texts";
    if (!PyList_Check(value) && !PyTuple_Check(value) && !PyAnySet_Check(value))
        wrong_type(value, function, name, kWanted);
    // Sets cannot be indexed, so all the container kinds go through an iterator. Only the type of
    // each element is tested, without descending into it, so a deeply nested list is refused at
    // its first level.
    py::object items = py::reinterpret_steal<py::object>(PyObject_GetIter(value));
    if (!items) throw py::error_already_set();
    while (PyObject* next = PyIter_Next(items.ptr())) {
        auto item = py::reinterpret_steal<py::object>(next);
        const bool text = PyUnicode_Check(item.ptr());
        // The type name is copied while the item is still held; the item is then let go before an
        // error is set, so its cleanup does not run with an exception pending.
        const std::string held = type_name(item.ptr());
        item = py::object();
        if (!text) {
            refuse(PyExc_TypeError, argument(function, name) + " must be " + kWanted + ", not a " + type_name(value) +
                                        " holding " + held);
        }
    }
    // PyIter_Next returns null both at the end and on failure, such as a set resized during the
    // loop; only the pending error tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
}

void require_number(PyObject* value, const char* function, const char* name) {
    // A bool passes, being a subclass of int, and so does a float NaN: the value itself is not
    // examined.
    if (!PyLong_Check(value) && !PyFloat_Check(value)) wrong_type(value, function, name, "a number (int or float)");
}

}  // namespace fxlink::arguments
