/*
 * Reads and steers platform channels through a table of functions and counters that the channel
 * package publishes in a capsule. The functions fetch that table through probe() and pass on its
 * answer for one channel or the address of a shared counter; without the table they give nullptr
 * or false, and signal_change wakes nobody. The pointers lead to live data, so a poller can read
 * them repeatedly without coming back here.
 */
#include "foundation/channel_probe.h"

#include "kelchannel/size_probe.h"

namespace fxlink::channels {
namespace {

// The channel package's probe, looked up once; nullptr without one.
const kelchannel::SizeProbe* probe() {
    // A failed lookup is kept as nullptr for good. The first call imports a module and so needs
    // the GIL; later ones only read the pointer.
    static const kelchannel::SizeProbe* const found = [] {
        auto* p = static_cast<const kelchannel::SizeProbe*>(PyCapsule_Import(kelchannel::kSizeProbeCapsule, 0));
        // Left set, the import error would surface in a caller that is only told nullptr.
        if (p == nullptr) PyErr_Clear();
        return p;
    }();
    return found;
}

}  // namespace

const std::atomic<Py_ssize_t>* live_size(PyObject* channel) {
    if (channel == nullptr || channel == Py_None) return nullptr;
    const kelchannel::SizeProbe* p = probe();
    return p == nullptr ? nullptr : p->size_of(channel);
}

std::atomic<std::uint64_t>* gil_releases() {
    const kelchannel::SizeProbe* p = probe();
    return p == nullptr ? nullptr : p->gil_releases;
}

const std::atomic<std::uint64_t>* change_mark(PyObject* channel) {
    if (channel == nullptr || channel == Py_None) return nullptr;
    const kelchannel::SizeProbe* p = probe();
    return p == nullptr ? nullptr : p->mark_of(channel);
}

bool demand(PyObject* channel, Demand& out) {
    if (channel == nullptr || channel == Py_None) return false;
    const kelchannel::SizeProbe* p = probe();
    const kelchannel::Demand* d = p == nullptr ? nullptr : p->demand_of(channel);
    if (d == nullptr) return false;
    // The addresses are passed on, not the counts, so met() compares the values of the moment it
    // is called; out is untouched when the answer is false.
    out = {&d->puts, &d->asked};
    return true;
}

bool may_spin() {
    const kelchannel::SizeProbe* p = probe();
    return p != nullptr && p->may_spin();
}

kelchannel::ChangeSignal* change_signal() {
    const kelchannel::SizeProbe* p = probe();
    return p == nullptr ? nullptr : p->changes;
}

std::atomic<int>* watchers(PyObject* channel) {
    if (channel == nullptr || channel == Py_None) return nullptr;
    const kelchannel::SizeProbe* p = probe();
    return p == nullptr ? nullptr : p->watchers_of(channel);
}

bool set_refill(PyObject* channel, int (*fill)(void*, PyObject*), void* context) {
    if (channel == nullptr || channel == Py_None) return false;
    const kelchannel::SizeProbe* p = probe();
    return p != nullptr && p->set_refill(channel, fill, context);
}

bool set_urgent(PyObject* channel) {
    if (channel == nullptr || channel == Py_None) return false;
    const kelchannel::SizeProbe* p = probe();
    return p != nullptr && p->set_urgent(channel);
}

const std::atomic<int>* urgent_takers() {
    const kelchannel::SizeProbe* p = probe();
    return p == nullptr ? nullptr : p->urgent;
}

void signal_change() {
    // A worker that ends on an error signals with the error still set: the
    // probe's first lookup must not lose it.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (kelchannel::ChangeSignal* changes = change_signal()) kelchannel::signal_change(*changes);
    PyErr_Restore(type, value, traceback);
}

}  // namespace fxlink::channels
