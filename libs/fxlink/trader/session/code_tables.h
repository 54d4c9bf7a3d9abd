// The code tables of order and combination requests (word -> CTP code), also
// published as the TraderApi class attributes DIRECTION, OFFSET and
// CombDirection.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader {

// Borrowed dicts, made once while the module is imported.
PyObject* direction_table();       // "Buy" -> "0", "Sell" -> "1"
PyObject* offset_table();          // "Open" -> "0", "Close" -> "1", "CloseToday" -> "3", "CloseYesterday" -> "4"
PyObject* comb_direction_table();  // "Comb" -> "0", "UnComb" -> "1"

// Makes the tables and publishes them as class attributes.
void install_code_tables(pybind11::handle cls);

}  // namespace fxlink::trader
