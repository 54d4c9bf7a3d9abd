// Native methods of TraderBackTestApi: arguments bound to named parameters
// as a Python def binds them, the body run inside the error boundary with the
// session's state.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "backtest/session_state.h"
#include "foundation/call_arguments.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"

namespace fxlink::backtest {

using Parameters = arguments::Parameters;

// The argument at `index`, or `fallback` when it was not given (borrowed).
inline PyObject* arg_or(PyObject* const* bound, std::size_t index, PyObject* fallback) {
    return bound[index] != nullptr ? bound[index] : fallback;
}

// True when the optional flag argument was given and is true, else `fallback`.
bool flag_arg(PyObject* value, bool fallback);

// Binds the call to `params` (N names) and returns body(state, bound), a new
// reference or nullptr with a Python error set.
template <std::size_t N, class Body>
PyObject* bound_method(PyObject* self, const Parameters& params, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames, Body&& body) {
    return boundary::call([&]() -> PyObject* {
        std::array<PyObject*, N> bound{};
        if (!arguments::bind(params, args, nargsf, kwnames, bound.data())) return nullptr;
        BacktestSession& st = state_of(self);
        return body(st, bound.data());
    });
}

using classes::fast;

inline constexpr int kFastFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace fxlink::backtest
