// Reading a RequestRecord and filling a CTP request structure: the small
// steps the request builder's tables are made of. Failures raise
// pybind11::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include "trader/session/session_state.h"

namespace fxlink::trader {

// One request being built: the session, the caller's record and the new
// CTP structure.
struct RequestContext {
    TraderSession& st;
    PyObject* kw;
    PyObject* structure;
};

// key in record.
bool has_key(PyObject* record, PyObject* key);

// A flag of the record (wait_return, no_back, no_log): set only when the key
// is present and its value tests true.
bool flag_set(PyObject* record, PyObject* key);

// record[key], read directly: KeyError when absent.
pybind11::object required(PyObject* record, PyObject* key);

// record[key] = value.
void set_key(PyObject* record, PyObject* key, PyObject* value);
inline void set_key(PyObject* record, PyObject* key, pybind11::handle value) { set_key(record, key, value.ptr()); }

// structure.field = value.
void set_field(PyObject* structure, PyObject* field, PyObject* value);

// field from the record's key of the same name, required.
void copy_required(RequestContext& c, PyObject* key);

// field `field` from the record's key `key`, required.
void copy_required_as(RequestContext& c, PyObject* key, PyObject* field);

// field from the record's key of the same name when the key is present.
void copy_if_present(RequestContext& c, PyObject* key);

// ... when the key is present and its value tests true.
void copy_if_non_empty(RequestContext& c, PyObject* key);

// ... the record's value when the key is present, else `fallback`.
void copy_or_default(RequestContext& c, PyObject* key, PyObject* fallback);

// BrokerID from _BrokerID and InvestorID from _UserID.
void set_account_pair(RequestContext& c);

// table[word]: KeyError when the word is not in the code table.
pybind11::object code_of(PyObject* table, PyObject* word);

// A module-level name of the trader binding (structure class or constant),
// looked up once and kept.
PyObject* binding_name(PyObject*& slot, const char* name);

}  // namespace fxlink::trader
