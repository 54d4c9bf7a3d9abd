// Flow-control accounting shared by every channel built over one limits dict.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fxlink::kelchannel {

// Counts sent requests over a sliding one-second window, per request family
// and in total. Channels given the same limits dict share one account, so the
// "Session" limit spans every family sent through any of them.
class FlowAccount {
public:
    // The account of a limits dict, created on first use.
    static std::shared_ptr<FlowAccount> for_limits(PyObject* limits);

    // 1 when a request of the record's family may be sent now, 0 when not,
    // -1 with a Python error set. Reads the limits dict at every call.
    int admits(PyObject* limits, PyObject* record);

    // Counts one sent request of the record's family; -1 with an error set.
    int count(PyObject* record);

    ~FlowAccount();

private:
    using Clock = std::chrono::steady_clock;
    explicit FlowAccount(PyObject* limits) : limits_(limits) {}
    void prune(Clock::time_point now);

    PyObject* limits_;  // identity key in the registry only
    std::mutex mutex_;
    std::map<std::string, std::deque<Clock::time_point>> per_family_;
    std::deque<Clock::time_point> all_;
};

}  // namespace fxlink::kelchannel
