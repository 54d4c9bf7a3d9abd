// The replay feeder's own waits: the pauses it makes while the client's side
// of the lock step, read through the channel contract, is not yet done, and
// its sleeps at the start and end of a run.
#pragma once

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

// A pause for the client, called with the GIL held while the client has not
// yet taken what was pushed to its quote channel (a channel that offers the
// contract alone). The client needs the GIL for that: the pause lets it go
// and takes it back after a while, or at the client's next wait when the
// client still holds it then. The while is learnt, and spun: long enough for
// a client woken by the last push to have taken the GIL (taking it back
// before would hold the client off), and about as long as the client needs
// to be done with its quote, so that the feeder is back when the client
// waits again. A client that stays away longer (one that thinks without the
// GIL) is looked at after longer and longer sleeps.
class ClientPause {
public:
    // One pause, and the gate's verdict after it: `done` when the client was
    // found done.
    void pause();
    void found(bool done);

private:
    double aim_us_ = 12.0;  // the learnt spin
    int misses_ = 0;        // pauses since the client was last found done
    bool blocked_ = false;  // the GIL was held when the last pause took it back
};

}  // namespace fxlink::backtest
