// The interpreter's private names that the module uses, all of them here.
// Each is used for the reason given with it, only on the interpreter
// versions it is known to behave so on, and has a fallback to the public API
// that gives the same results, more slowly. The fallbacks serve on other
// versions, and on any version when the environment holds
// FXLINK_CPYTHON_PUBLIC=1 at import (the tests run parts of the suite so).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

// 3.10 to 3.12: _PyType_Lookup, _PyDict_NewPresized, _PyObject_GetDictPtr and
// _PyOS_IsMainThread as 3.10 has them (3.13 takes several out of the headers).
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030D0000
#define FXLINK_CPYTHON_PRIVATE 1
#else
#define FXLINK_CPYTHON_PRIVATE 0
#endif

// 3.10 and 3.11: the dicts' version tags (deprecated in 3.12, whose tags also
// carry the watchers' bits).
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030C0000
#define FXLINK_CPYTHON_DICT_VERSIONS 1
#else
#define FXLINK_CPYTHON_DICT_VERSIONS 0
#endif

namespace fxlink::cpython {

namespace detail {
extern bool g_public_only;
PyObject* find_in_type_public(PyTypeObject* type, PyObject* name);
PyObject* instance_dict_public(PyObject* object);
}  // namespace detail

// Reads the switch and prepares the fallbacks; at import, before any other
// function here is called. Raises pybind11::error_already_set.
void choose_at_import();

// Whether the public fallbacks serve.
inline bool public_only() { return !FXLINK_CPYTHON_PRIVATE || detail::g_public_only; }

// `name` looked up along the method resolution order of `type` (a ready
// type), as attribute lookup finds it before descriptors act: borrowed;
// nullptr, with no error set, when no class defines it. Call with no error
// set. _PyType_Lookup answers from the interpreter's method cache, which
// matters where a record's class is checked on every read of the record; the
// fallback reads each class's dict in turn.
inline PyObject* find_in_type(PyTypeObject* type, PyObject* name) {
#if FXLINK_CPYTHON_PRIVATE
    if (!detail::g_public_only) return _PyType_Lookup(type, name);
#endif
    return detail::find_in_type_public(type, name);
}

// A new empty dict for `n` items; nullptr with an error set.
// _PyDict_NewPresized sizes it once for a record that is filled at once (a
// quote's forty-odd fields), where a new dict would grow three times; the
// fallback is a new dict.
inline PyObject* new_dict_for(Py_ssize_t n) {
#if FXLINK_CPYTHON_PRIVATE
    if (!detail::g_public_only) return _PyDict_NewPresized(n);
#endif
    (void)n;
    return PyDict_New();
}

// The instance dict of `object`: borrowed; nullptr, with no error set, when
// it has none. Call with no error set. _PyObject_GetDictPtr reads the
// instance's dict slot, on every method call of a session (its state is kept
// there) and every quote structure read; the fallback,
// PyObject_GenericGetDict, makes an empty dict where the slot holds none.
inline PyObject* instance_dict(PyObject* object) {
#if FXLINK_CPYTHON_PRIVATE
    if (!detail::g_public_only) {
        PyObject** slot = _PyObject_GetDictPtr(object);
        return slot != nullptr ? *slot : nullptr;
    }
#endif
    return detail::instance_dict_public(object);
}

// The version tag of an exact dict: unique across the interpreter and new on
// every change of the dict; 0 for any other object, and wherever the tags
// are not read (the fallback). There is no public way to tell that a dict is
// unchanged; a caller treats 0 as "unknown", reading the dict again.
inline std::uint64_t dict_version(PyObject* object) {
#if FXLINK_CPYTHON_DICT_VERSIONS
    if (!detail::g_public_only && object != nullptr && PyDict_CheckExact(object))
        return reinterpret_cast<PyDictObject*>(object)->ma_version_tag;
#endif
    (void)object;
    return 0;
}

// Whether the calling thread is the interpreter's main thread (the one that
// finalises it). Call with the GIL held. _PyOS_IsMainThread compares with
// the ident the interpreter keeps (renewed in a fork's child); the fallback
// compares with threading.main_thread()'s, read at import and renewed in a
// fork's child likewise.
bool is_main_thread();

// Whether the interpreter has begun finalising, after which a thread other
// than the main one must not take the GIL back (3.10 to 3.13 end such a
// thread by unwinding it). Callable without the GIL: _Py_IsFinalizing is an
// atomic read of the runtime's own mark, which the interpreter itself reads
// without the GIL before taking it; Py_IsFinalizing is its public name from
// 3.13. The fallback reads a mark of the module's own, set by an exit
// function registered at import: it runs after the exit functions registered
// later (every session's own), a little before the interpreter's mark.
bool is_finalizing();

}  // namespace fxlink::cpython
