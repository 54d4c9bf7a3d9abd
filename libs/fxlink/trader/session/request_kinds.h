// The request kinds of the request builder: for each CTP request the
// operation text, structure class, request family, rate-cache test and the
// filling of its structure. The table's order is the order of comparison.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "trader/session/request_fields.h"

namespace fxlink::trader {

enum class Family { ReqQry, OrderInsert, OrderAction };

// Rate kinds are skipped when the instrument's record already holds the key.
enum class CacheTest { None, MarginRate, CommissionRate, OptionTradeCost, OptionCommRate };

struct RequestKind {
    PyObject* const* name;  // interned request name, also the CTradeApi method
    const char* operation;  // operation text of the senders' log lines
    const char* structure;  // CTP structure class of the binding
    Family family;
    CacheTest cache;
    void (*fill)(RequestContext&);
};

// The 22 kinds, in comparison order; kRequestKindCount entries.
const RequestKind* request_kinds();

// Index of the kind named `name`, or -1 when it is none of them.
int find_request_kind(PyObject* name);

// Interned operation text of kind `index`.
PyObject* operation_text(std::size_t index);

// A new empty structure of kind `index`.
pybind11::object new_structure(std::size_t index);

// The family word ("ReqQry", "OrderInsert", "OrderAction"), interned.
PyObject* family_text(Family family);

// The two order kinds (order_requests.cpp).
void fill_order_insert(RequestContext& c);
void fill_order_action(RequestContext& c);

}  // namespace fxlink::trader
