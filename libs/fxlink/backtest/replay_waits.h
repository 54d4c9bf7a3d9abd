// The replay feeder's own waits: its turn-taking with a client whose
// channels offer the contract alone, and its sleeps at the start and end of
// a run.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>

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
// channel again. The feeder lets the GIL go and asks for it back after a
// learnt while: long enough for the woken client to have taken the GIL
// (asking before would win the GIL from a client still waking), about as
// long as the client's turn, so that the GIL's own hand-over gives it back
// to the feeder as the client blocks in its next take, and the lock step's
// test that follows finds the client's side done. The while is spun, or,
// while no processor is spare for the client, spent yielding the processor.
//
// The GIL can come back from a client still at work: the interpreter makes
// a thread that has held it for a whole switch interval (sys.
// getswitchinterval()) let it go while another waits for it, the feeder or
// any other. So a take back that comes that long after the feeder let the
// GIL go is not trusted: the feeder lets it go again and asks again after a
// while, until the client is seen to take it back and let it go by itself
// within an interval, or until it has found the GIL free for a few
// milliseconds (the client was done, or is given that long to get a
// processor; longer while none is spare).
//
// When the test finds the client not done after all (a client slow to
// wake, its quote still waiting; a command still in Reqqueue; a client that
// waits without the GIL before it takes its quote), the feeder looks again
// after the same while, then after longer and longer sleeps.
class ClientHandOff {
public:
    // Reads the switch interval (with the GIL held).
    ClientHandOff();

    // The client has been given what it waits for.
    void after_delivery();
    // The lock step's test found the client not done.
    void after_miss();
    // The verdict of the test that followed either: `done` when the client
    // was found done.
    void found(bool done);
    // The GIL, asked for at `asked`, is back after another wait of the
    // feeder's: waits out the client if it may have been forced from it.
    void taken_since(std::chrono::steady_clock::time_point asked);

private:
    using Clock = std::chrono::steady_clock;

    // Lets the GIL go for `pause` and takes it back, again while taking it
    // back may have forced it from the client (see above).
    void give_turn(Clock::duration pause);
    // After a take back that may have forced the GIL from the client.
    void wait_out_client(bool main_thread);

    Clock::duration forced_wait_;  // a take back that waited this long may have forced the GIL over
    double aim_us_ = 12.0;         // the learnt while
    int misses_ = 0;               // tests since the client was last found done
    bool blocked_ = false;         // the client held the GIL when the last while ended
};

}  // namespace fxlink::backtest
