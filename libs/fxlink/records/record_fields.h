// The field dict behind a platform record (the Account record of the
// backtest): reading and writing it directly gives what the record's own
// item access gives, without a Python-level call per key.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// The dict that holds the fields of `record`: `record` itself for a dict; the
// `_data` dict of a record of the platform's record classes whose item
// reads, writes and deep copy are the record base's own (a subclass that
// overrides any of them is not seen through); nullptr, with no error, for
// anything else. Borrowed; valid while the record is unchanged. Needs the GIL.
PyObject* record_fields(PyObject* record);

// The field dict of a record (not a dict) that record_fields sees through and
// whose `update` and `to_dict` are also the record base's own: its update(m)
// merges a non-empty m (a dict, or another record's fields) into that dict,
// and its to_dict() is a shallow copy of it. nullptr, with no error, for
// anything else. Borrowed. Needs the GIL.
PyObject* plain_record_fields(PyObject* record);

// A deep copy of `record` with the result of copy.deepcopy: for a record
// seen through by record_fields, a new record of its class whose `_data` is
// a deep copy of the fields; otherwise the shared deep copy. New reference,
// or nullptr with an error set.
PyObject* record_deep_copy(PyObject* record);

}  // namespace fxlink::records
