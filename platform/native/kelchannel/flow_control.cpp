/*
 * Decides from the send times of the last second whether another request may go out. for_limits
 * hands out the account shared per limits dict, admits compares its pruned counts with limits read
 * afresh, and count adds a send. admits reserves nothing: a send weighs on later answers only
 * after count.
 */
#include "flow_control.h"

#include <unordered_map>

namespace fxlink::kelchannel {
namespace {

constexpr auto kWindow = std::chrono::seconds(1);

std::mutex g_registry_mutex;
// Weak entries, so the registry itself keeps no account alive.
std::unordered_map<PyObject*, std::weak_ptr<FlowAccount>> g_registry;

// Reads record["reqfunc"] as text. Returns false with an error set.
bool family_of(PyObject* record, std::string* out) {
    PyObject* family = PyMapping_GetItemString(record, "reqfunc");
    if (family == nullptr) return false;
    Py_ssize_t n;
    const char* text = PyUnicode_Check(family) ? PyUnicode_AsUTF8AndSize(family, &n) : nullptr;
    if (text == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "the request's 'reqfunc' must be a text");
        Py_DECREF(family);
        return false;
    }
    out->assign(text, static_cast<size_t>(n));
    Py_DECREF(family);
    return true;
}

// A limit read from the dict: a positive number, or 0 for "no limit" (key
// missing, not a number, or not positive).
double limit_of(PyObject* limits, const char* key) {
    if (limits == nullptr || !PyDict_Check(limits)) return 0.0;
    PyObject* value = PyDict_GetItemString(limits, key);  // borrowed
    // bool is a subclass of int, so without its own check True would read as a limit of 1.
    if (value == nullptr || PyBool_Check(value) || !(PyLong_Check(value) || PyFloat_Check(value))) return 0.0;
    double v = PyFloat_AsDouble(value);
    // An int too large for a double ends here and means no limit.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0.0;
    }
    return v > 0 ? v : 0.0;
}

}  // namespace

std::shared_ptr<FlowAccount> FlowAccount::for_limits(PyObject* limits) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = g_registry.find(limits);
    if (it != g_registry.end()) {
        if (auto account = it->second.lock()) return account;
    }
    std::shared_ptr<FlowAccount> account(new FlowAccount(limits));
    g_registry[limits] = account;
    return account;
}

FlowAccount::~FlowAccount() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = g_registry.find(limits_);
    // Another thread may have registered a new account under this key since the last reference
    // went; that entry is not expired and must stay.
    if (it != g_registry.end() && it->second.expired()) g_registry.erase(it);
}

void FlowAccount::prune(Clock::time_point now) {
    while (!all_.empty() && now - all_.front() >= kWindow) all_.pop_front();
    for (auto& [family, times] : per_family_) {
        while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
    }
}

int FlowAccount::admits(PyObject* limits, PyObject* record) {
    std::string family;
    if (!family_of(record, &family)) return -1;
    const double family_limit = limit_of(limits, family.c_str());
    const double session_limit = limit_of(limits, "Session");
    // Locked only after the record and dict are read, since those lookups can run Python code.
    std::lock_guard<std::mutex> lock(mutex_);
    prune(Clock::now());
    // With a limit of 2.5, counts 0, 1 and 2 pass and 3 is refused.
    if (session_limit > 0 && static_cast<double>(all_.size()) >= session_limit) return 0;
    if (family_limit > 0) {
        auto it = per_family_.find(family);
        if (it != per_family_.end() && static_cast<double>(it->second.size()) >= family_limit) return 0;
    }
    return 1;
}

int FlowAccount::count(PyObject* record) {
    std::string family;
    if (!family_of(record, &family)) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock so times are appended in order; prune stops at the first one still
    // inside the window.
    const auto now = Clock::now();
    prune(now);
    per_family_[family].push_back(now);
    all_.push_back(now);
    return 0;
}

}  // namespace fxlink::kelchannel
