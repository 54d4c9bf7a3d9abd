// Checks of arguments, shared by the sessions: a value of the wrong type is
// refused at once with an error that names the argument. A constructor
// checks before any front is probed, thread started or object created,
// rather than failing later in a worker; a lookup checks its filters before
// they reach a frame, whose library can crash or hang on a value it was never
// meant to take (a list nested thousands deep).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::arguments {

// How the session uses a channel argument: it only puts on it, or it also
// reads it by iteration.
enum class ChannelUse { put, read };

// Each raises pybind11::error_already_set: a TypeError "{function}() argument
// '{name}' must be ..., not {type}", or for a malformed front address a
// ValueError naming the argument and the address.

// A text (str).
void require_text(PyObject* value, const char* function, const char* name);

// A text or a list of texts, each of the form tcp://host:port (or host:port);
// an empty text or list passes (the broker table's list is used then).
void require_front_addresses(PyObject* value, const char* function, const char* name);

// A channel (callable put and get; iterable when the session reads it), or None.
void require_channel_or_none(PyObject* value, const char* function, const char* name, ChannelUse use);

// A channel the session reads and cannot work without: `value` nullptr (not
// given) or None is refused as a TypeError too, whose text ends in `why`
// (what the session reads from it).
void require_channel(PyObject* value, const char* function, const char* name, const char* why);

// A list of channels the session puts on.
void require_channel_list(PyObject* value, const char* function, const char* name);

// A dict; its reply channels (rtn_queue, quote_queue, ans_queue,
// ans_order_queue), where present, are channels.
void require_notify(PyObject* value, const char* function, const char* name);

// An id filter of a lookup: None, a text, or a list, tuple or set (or
// frozenset) of texts.
void require_id_filter(PyObject* value, const char* function, const char* name);

// A number (int or float).
void require_number(PyObject* value, const char* function, const char* name);

}  // namespace fxlink::arguments
