// Small steps the answer branches share: whether an answer carries a record,
// storing or merging a record into a book, reading fields, forming keys, and
// the branches' log lines.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "trader/responses/answer_branches.h"
#include "trader/session/session_state.h"

namespace fxlink::trader::responses {

// True when the answer's rsp is a record with fields (not None, not empty).
bool carries_record(const Answer& answer);

// Stores `record` itself under `key` when the book lacks the key, otherwise
// merges its fields into the stored record in place. Returns the stored
// record (borrowed).
PyObject* store_or_merge(PyObject* book, PyObject* key, PyObject* record);

// record[key] (borrowed); raises KeyError when it is missing.
PyObject* field(PyObject* record, PyObject* key);

// record.get(key) (borrowed), nullptr when missing.
PyObject* field_or_null(PyObject* record, PyObject* key);

// The fields' texts (str of each) joined by `separator`.
pybind11::str joined_fields(PyObject* record, std::initializer_list<PyObject*> keys, const char* separator = "");

// One entry of the session's log: the current date-time followed by `text`.
void log_line(PipelineState& st, const std::string& text, bool print);
void log_line(TraderSession& st, const std::string& text, bool print);

}  // namespace fxlink::trader::responses
