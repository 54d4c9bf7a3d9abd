// The coroutine returned by AsyncTaskRunner.async_wrapper: when first
// resumed it hands a bound call to the runner's thread pool through the loop's
// run_in_executor, then waits on that future.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::taskrunner {

// A new coroutine object over (loop, executor, bound call).
pybind11::object make_executor_call(pybind11::object loop, pybind11::object executor, pybind11::object call);

// Creates the native coroutine type; called once at import.
void init_executor_call_type();

}  // namespace fxlink::taskrunner
