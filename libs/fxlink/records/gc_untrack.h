// Book records out of the collector's reach. A busy day's order book holds
// tens of thousands of records of some seventy fields, kept among the
// collector's objects only by their trades_list: each full collection of the
// process then reads every value of every record, tens of milliseconds with
// the GIL held, while every thread waits, the quote processor's included. A
// record whose values are plain values (and its trades_list, a list of plain
// trade records) can be part of no reference cycle, so it is left out of the
// collector's lists; CPython takes a dict back in by itself when a container
// is stored in it, and such a record is then left in until it is plain again.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace fxlink::records {

// Leaves `record` (and its trades_list) out of the collector's lists when it
// is an exact dict of plain values, as above; anything else stays as it is.
// With the GIL.
void untrack_plain_record(PyObject* record);

}  // namespace fxlink::records
