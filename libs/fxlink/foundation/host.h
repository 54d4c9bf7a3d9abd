// Host modules and names the module uses from C++, bound while it is imported.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink {

struct Host {
    pybind11::object sys, os, Path, tm, socket, threading, queue, asyncio;
    pybind11::object ThreadPoolExecutor, Future, as_completed;
    pybind11::object json, inspect, itertools, Counter, deque, copy, traceback, polars, Decimal;
    pybind11::object datetime, time, date, timedelta, partial;
    pybind11::object kelchannel, ThreadChan, WorkThread;
    pybind11::object Quote, Account, Position, Order, Trade, InstrumentProperty, BackTest;
    pybind11::object tdapi, mdapi;
    pybind11::object print;     // builtins.print
    pybind11::object deepcopy;  // copy.deepcopy
    pybind11::object queue_Empty, queue_Full;
    pybind11::object module;  // the fxlink module itself
    std::string current_path, libs_dir, orvane_dir, parent_dir;
};

// The host services; valid once the import sequence has bound them. The
// objects live for the life of the process.
Host& host();

}  // namespace fxlink
