// An owning reference for C++ frames and members that live across waits
// which release the GIL. A worker that the interpreter ends at exit while it
// waits is unwound without the GIL; an Owned then leaves its object to the
// ending process instead of freeing it there. Everywhere else it behaves as
// pybind11::object: the reference is dropped when the Owned goes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace fxlink {

class Owned {
public:
    Owned() = default;
    // Takes over a new reference; nullptr throws the pending Python error.
    static Owned steal(PyObject* ref) {
        if (ref == nullptr) throw pybind11::error_already_set();
        Owned owned;
        owned.ref_ = ref;
        return owned;
    }
    // A reference of its own to `ref` (not nullptr).
    static Owned borrow(PyObject* ref) { return steal(Py_NewRef(ref)); }
    static Owned of(pybind11::object object) { return steal(object.release().ptr()); }

    Owned(Owned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            drop();
            ref_ = std::exchange(other.ref_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { drop(); }

    PyObject* get() const { return ref_; }
    pybind11::handle handle() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    // The reference passes to the caller.
    PyObject* release() { return std::exchange(ref_, nullptr); }
    void reset() { drop(); }

private:
    void drop() {
        PyObject* ref = std::exchange(ref_, nullptr);
        if (ref != nullptr && PyGILState_Check()) Py_DECREF(ref);
    }

    PyObject* ref_ = nullptr;
};

}  // namespace fxlink
