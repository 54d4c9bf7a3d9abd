// What the work that a demand hook runs on a client's thread (a quote
// released, a command run) does with an error: an interrupt (Ctrl-C, a
// SystemExit) is the client's, raised by its take, and stops the replay;
// any other error is kept for the replay feeder, which raises it as its own.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace fxlink::backtest {

class HookErrors {
public:
    // Runs body(): 0, or -1 with the interrupt set for the take to raise.
    template <class Body>
    int run(Body&& body) {
        int result = 0;
        try {
            body();
            if (PyErr_Occurred()) throw pybind11::error_already_set();
        } catch (pybind11::error_already_set& error) {
            if (error.matches(PyExc_Exception)) {
                failure_ = std::current_exception();
            } else {
                interrupted_ = true;
                error.restore();
                result = -1;
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
        if (result == 0) PyErr_Clear();
        return result;
    }

    bool failed() const { return static_cast<bool>(failure_); }
    bool interrupted() const { return interrupted_; }
    bool any() const { return failed() || interrupted(); }

    // Raises the kept error, if any.
    void raise() {
        if (!failure_) return;
        std::exception_ptr failure = failure_;
        failure_ = nullptr;
        std::rethrow_exception(failure);
    }

private:
    std::exception_ptr failure_;
    bool interrupted_ = false;
};

}  // namespace fxlink::backtest
