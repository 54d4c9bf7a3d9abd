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
// contract alone). The client needs the GIL for that: the pause lets the GIL
// go and takes it back once the client lets it go in its next wait, or once
// the pause is over if the GIL was free (a client still waking up, thinking
// without the GIL). The pause is first a short one, as long as the client
// took the last few times, and then grows while the client stays away, so a
// client that thinks long costs few looks.
class ClientPause {
public:
    void pause();
    // The client was found done: the next pause starts short again.
    void reset();

private:
    std::chrono::microseconds next_{0};
};

}  // namespace fxlink::backtest
