// What the construction of both live sessions shares: the broker id of the
// built-in environments, the fronts to probe and their selection, and the
// base of the log and flow directories.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace fxlink::setup {

// Refuses the BrokerID argument of `function` with a KeyError whose text
// names the argument, the file the broker table BrokerID_Account is read
// from and what would make the call work: a BrokerID that is not a text, or
// one that names no entry of `accounts` while `from_entry` (the empty
// arguments the entry would fill in) is not empty.
void require_broker(const char* function, const pybind11::object& accounts, const pybind11::object& broker_arg,
                    const std::vector<std::string>& from_entry);

// The BrokerID of the entry `broker_arg` names in `accounts`
// (BrokerID_Account), or `broker_arg` itself when it names none. Raises
// pybind11::error_already_set.
pybind11::object broker_id_of(const pybind11::object& accounts, const pybind11::object& broker_arg);

// The fronts to probe: `front_arg` when it is a non-empty list, [front_arg]
// when it is a non-empty text, else the `entry_key` list of the entry
// `broker_arg` names in `accounts` as it stands (KeyError when it names none).
pybind11::object front_candidates(pybind11::handle front_arg, pybind11::handle accounts, pybind11::handle broker_arg,
                                  const char* entry_key);

// The reachable fronts as (address, ms) pairs, fastest first. When none
// answers, the line "<time> -<label>连接失败: <error>" is printed and the
// RuntimeError goes on.
pybind11::list fastest_fronts(const pybind11::object& candidates, const char* label);

// The base of the log and flow directories: `flowfile` when it is true, else
// the module file's directory, else the working directory.
pybind11::object base_directory(const pybind11::object& flowfile);

// Makes the log directory and its parents. One that cannot be made (a full
// disk, a file where it belongs) ends nothing: logging is not trading. The
// daily log tells of it at its first entry and makes it as soon as it can;
// each file meant for it is told of once as its writes fail.
void make_log_directory(const pybind11::object& dir);

}  // namespace fxlink::setup
