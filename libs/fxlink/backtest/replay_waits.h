// The replay feeder's own waits: its turn-taking with a client whose
// channels offer the contract alone, and its sleeps at the start and end of
// a run.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>

#include "foundation/gil_holder.h"

namespace fxlink::backtest {

// While it lives, the thread's timer slack (50 us by default on Linux) is
// narrowed, so that the feeder's short pauses last what they ask.
class NarrowTimerSlack {
public:
    NarrowTimerSlack();
    ~NarrowTimerSlack();
    NarrowTimerSlack(const NarrowTimerSlack&) = delete;
    NarrowTimerSlack& operator=(const NarrowTimerSlack&) = delete;

private:
    unsigned long old_ = 0;
};

// Sleeps `pause` with the GIL released (call with the GIL held).
void sleep_without_gil(std::chrono::microseconds pause);

// The feeder's turn-taking with a client that reads channels of the
// contract alone, called with the GIL held. Once the feeder has given the
// client something it waits for (a quote, an answer), the client wakes,
// takes the GIL to take it, reacts, and lets the GIL go when it waits on a
// channel again. The feeder lets the GIL go and takes it back only then,
// and the lock step's test that follows finds the client's side done: the
// feeder neither holds a waking client off the GIL nor takes the GIL back
// from a client at work.
//
// Where the GIL's holder can be seen (foundation/gil_holder.h) the feeder
// watches it: it spins until the client has taken the GIL and while it
// holds it, for as long as the client usually takes, and then waits for the
// GIL itself, which CPython hands over as the client lets it go. A thread
// that spins without the GIL yields its processor between looks once it
// has spun a while, so that on a busy machine it does not keep the client
// from running. Elsewhere the feeder pauses for a learnt while, about as
// long as a client woken by a push takes to be done.
//
// When the test finds the client not done after all (a client slow to
// wake, its quote still waiting; a command still in Reqqueue; a client
// that thinks without the GIL before it takes its quote), the feeder looks
// again after longer and longer sleeps, at once when the client takes the
// GIL meanwhile.
class ClientHandOff {
public:
    // `watch`: watch the GIL's holder where it can be seen.
    explicit ClientHandOff(bool watch) : watch_(watch) {}

    // The client has been given what it waits for.
    void after_delivery();
    // The lock step's test found the client not done.
    void after_miss();
    // The verdict of the test that followed either: `done` when the client
    // was found done.
    void found(bool done);

private:
    using Clock = std::chrono::steady_clock;

    bool watching(PyThreadState* mine);
    // With the GIL released: the client's turn, watched.
    void watch_client_turn(PyThreadState* mine, Clock::time_point since);
    void watch_hold(PyThreadState* mine);
    // With the GIL released: the learnt pause.
    void learnt_pause();

    bool watch_;
    int misses_ = 0;         // tests since the client was last found done
    double hold_us_ = 40.0;  // how long the client holds the GIL, smoothed
    // The learnt pause (no watch).
    double aim_us_ = 12.0;
    bool blocked_ = false;  // the GIL was held when the last pause took it back
};

}  // namespace fxlink::backtest
