// The one way a native method (or module function) is bound: a table of rows,
// each its Python name, its C++ body, its parameters with their defaults and
// its documentation, turned by one template into the interpreter's fast calls
// (METH_FASTCALL | METH_KEYWORDS) that bind the arguments through the one
// argument binder and run the body inside the one error boundary.
//
//   PyObject* risk(TraderSession& st, methods::Args a) { ...a[0]...; }
//
//   constexpr methods::Row kRows[] = {
//       {"get_order_risk", methods::method<risk>, {methods::opt("InstrumentID", "")}, "获取合约委托单风控统计"},
//   };
//   extern const methods::Table order_risk_methods{kRows};
//
// and the class's install list: methods::install(cls, order_risk_methods).
//
// Every method gets the text signature that inspect.signature reads
// ("get_order_risk($self, /, InstrumentID='')"), made from its row: the
// defaults it shows are the values a call that leaves them out passes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <type_traits>

#include "foundation/call_arguments.h"
#include "foundation/error_boundary.h"
#include "foundation/instance_state.h"

namespace fxlink::methods {

// The arguments of a call: one per parameter, in order, each the caller's or
// its default (borrowed; nullptr for a left-out `absent` one); then the *args
// tuple and the **kwargs dict where the row has them.
using Args = PyObject* const*;

// A parameter's default.
struct Default {
    enum class Kind : unsigned char {
        required,
        none,
        boolean,
        integer,
        real,
        text,
        shared,          // the class's shared default object (classes::default_arg "method.parameter")
        new_dict,        // a new empty dict for each call that leaves it out (shown as {})
        absent,          // shown as None; a call that leaves it out passes nullptr
        star_args,       // *name
        star_kwargs,     // **name
        dropped_kwargs,  // **name: further keywords accepted and dropped
    };
    Kind kind = Kind::required;
    bool boolean = false;
    long long integer = 0;
    double real = 0.0;
    const char* text = nullptr;
};

struct Param {
    const char* name;
    Default value;
};

struct NoneDefault {};
inline constexpr NoneDefault none{};
struct SharedDefault {};
inline constexpr SharedDefault shared{};
struct NewDictDefault {};
inline constexpr NewDictDefault new_dict{};
// None where the body must tell a left-out argument (nullptr) from a None
// given, e.g. to say that a required channel is missing.
struct AbsentDefault {};
inline constexpr AbsentDefault absent{};

constexpr Param arg(const char* name) { return {name, {}}; }
constexpr Param opt(const char* name, NoneDefault) { return {name, {Default::Kind::none}}; }
constexpr Param opt(const char* name, SharedDefault) { return {name, {Default::Kind::shared}}; }
constexpr Param opt(const char* name, NewDictDefault) { return {name, {Default::Kind::new_dict}}; }
constexpr Param opt(const char* name, AbsentDefault) { return {name, {Default::Kind::absent}}; }
constexpr Param opt(const char* name, bool value) { return {name, {Default::Kind::boolean, value}}; }
constexpr Param opt(const char* name, int value) { return {name, {Default::Kind::integer, false, value}}; }
constexpr Param opt(const char* name, double value) { return {name, {Default::Kind::real, false, 0, value}}; }
constexpr Param opt(const char* name, const char* text) { return {name, {Default::Kind::text, false, 0, 0.0, text}}; }
constexpr Param star_args(const char* name) { return {name, {Default::Kind::star_args}}; }
constexpr Param star_kwargs(const char* name) { return {name, {Default::Kind::star_kwargs}}; }
constexpr Param dropped_kwargs(const char* name) { return {name, {Default::Kind::dropped_kwargs}}; }

// What a call does with a failure.
enum class Failure : unsigned char {
    raise,   // the caller gets the Python exception
    report,  // a CTP callback: the report function logs it and the call returns None
};

using Report = void (*)(PyObject* self, const char* name);

// The fast-call entry of one body, and the signature it binds to (set when
// its row is installed).
struct Binding {
    PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    const arguments::Signature** signature;
    arguments::Wording wording;
};

namespace detail {

template <class T>
struct BodyOf;

// R body(PyObject* self, Args)
template <class R>
struct BodyOf<R (*)(PyObject*, Args)> {
    using State = void;
    static constexpr bool with_self = true;
};
// R body(State&, Args)
template <class R, class S>
struct BodyOf<R (*)(S&, Args)> {
    using State = S;
    static constexpr bool with_self = false;
};
// R body(PyObject* self, State&, Args)
template <class R, class S>
struct BodyOf<R (*)(PyObject*, S&, Args)> {
    using State = S;
    static constexpr bool with_self = true;
};

// A body's result as the new reference a fast call returns: a PyObject* as
// it is (nullptr with an error set), an object handed over, a C++ value
// converted (bool, number, text).
template <class R>
PyObject* result_of(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, PyObject*>)
        return r;
    else if constexpr (std::is_base_of_v<pybind11::object, D>)
        return std::forward<R>(r).release().ptr();
    else
        return pybind11::cast(std::forward<R>(r)).release().ptr();
}

template <auto Body>
PyObject* run(PyObject* self, Args a) {
    using Of = BodyOf<decltype(Body)>;
    if constexpr (std::is_void_v<typename Of::State>) {
        using Result = decltype(Body(self, a));
        if constexpr (std::is_void_v<Result>) {
            Body(self, a);
            Py_RETURN_NONE;
        } else {
            return result_of(Body(self, a));
        }
    } else {
        auto* st = state::of<typename Of::State>(self);
        if (st == nullptr) return nullptr;
        auto call = [&]() -> decltype(auto) {
            if constexpr (Of::with_self)
                return Body(self, *st, a);
            else
                return Body(*st, a);
        };
        using Result = decltype(call());
        if constexpr (std::is_void_v<Result>) {
            call();
            Py_RETURN_NONE;
        } else {
            return result_of(call());
        }
    }
}

template <auto Body>
inline const arguments::Signature* signature_of = nullptr;

template <auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return boundary::call([&]() -> PyObject* {
        const arguments::Signature& sig = *signature_of<Body>;
        const bool as_given = sig.binds_as_given(nargsf, kwnames);
        arguments::Bound bound;
        if (!as_given && !arguments::bind(sig, args, nargsf, kwnames, bound)) return nullptr;
        return run<Body>(self, as_given ? args : bound.values());
    });
}

template <auto Body, Report R>
PyObject* callback_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    boundary::run_callback(
        [&] {
            const arguments::Signature& sig = *signature_of<Body>;
            const bool as_given = sig.binds_as_given(nargsf, kwnames);
            arguments::Bound bound;
            if (!as_given && !arguments::bind(sig, args, nargsf, kwnames, bound)) throw pybind11::error_already_set();
            if (!pybind11::reinterpret_steal<pybind11::object>(run<Body>(self, as_given ? args : bound.values())))
                throw pybind11::error_already_set();
        },
        [&] { R(self, signature_of<Body>->name); });
    Py_RETURN_NONE;
}

}  // namespace detail

// A method (or module function) whose failures raise.
template <auto Body>
inline constexpr Binding method{&detail::method_entry<Body>, &detail::signature_of<Body>, arguments::Wording::def};

// A session constructor: as a method, in the constructors' own wording.
template <auto Body>
inline constexpr Binding constructor{&detail::method_entry<Body>, &detail::signature_of<Body>,
                                     arguments::Wording::constructor};

// A CTP callback: a failure, a call that does not fit included, goes to
// `R` (which logs it) and the call returns None: a callback never raises
// into the client library's thread.
template <auto Body, Report R>
inline constexpr Binding callback{&detail::callback_entry<Body, R>, &detail::signature_of<Body>,
                                  arguments::Wording::def};

struct Row {
    const char* name;
    Binding binding;
    std::initializer_list<Param> params;
    const char* doc;  // may be nullptr
};

struct Table {
    const Row* rows;
    std::size_t count;

    template <std::size_t N>
    constexpr Table(const Row (&r)[N]) : rows(r), count(N) {}
};

// Adds the table's methods to class `cls`, in row order. A name the class
// itself already defines is refused (RuntimeError): every member is
// installed once.
void install(pybind11::handle cls, const Table& table);

// Adds the table's rows to `module` as functions.
void install(pybind11::module_& module, const Table& table);

// The function of `row` bound to `self` (e.g. an exit hook); two of one row
// and one object compare equal.
pybind11::object bound_function(const Row& row, PyObject* self);

}  // namespace fxlink::methods
