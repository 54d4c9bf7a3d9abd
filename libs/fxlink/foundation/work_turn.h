// A turn at a piece of work that one thread does at a time: taken at once or
// not at all (try_take), or waited for with the GIL released (take). Holding
// the turn holds no mutex, so its holder may wait for data_lock or call into
// Python; the mutex inside guards only the flag.
#pragma once

#include <condition_variable>
#include <mutex>

namespace fxlink::turns {

class WorkTurn {
public:
    // Takes the turn when nobody holds it; never waits.
    bool try_take();
    // Takes the turn, waiting with the GIL released while another holds it
    // (call with the GIL held).
    void take();
    void give();

private:
    std::mutex mutex_;
    std::condition_variable given_;
    bool taken_ = false;
};

// Holds a turn taken for the scope and gives it back at its end.
class HeldTurn {
public:
    explicit HeldTurn(WorkTurn& turn) : turn_(turn) {}
    ~HeldTurn() { turn_.give(); }
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;

private:
    WorkTurn& turn_;
};

}  // namespace fxlink::turns
