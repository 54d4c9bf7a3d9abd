/*
 * Splits the combination ids among a dict's keys into legs and serves the same list until the dict
 * or its version tag differs.
 */
#include "trader/positions/quoted_combinations.h"

#include "foundation/dict_versions.h"
#include "records/combination_ids.h"

namespace py = pybind11;

namespace fxlink::trader::positions {

const std::vector<QuotedCombination>& QuotedCombinations::of(PyObject* quotes) {
    const std::uint64_t version = dicts::version_of(quotes);
    if (quotes == book_.ptr() && version != 0 && version == version_) return combinations_;
    combinations_.clear();
    // Zero never counts as a match, so an exception during the rebuild makes the next call read
    // again.
    version_ = 0;
    py::list ids = py::reinterpret_steal<py::list>(PyDict_Keys(quotes));
    if (!ids) throw py::error_already_set();
    for (py::handle id : ids) {
        if (!records::is_combination_id(id.ptr())) continue;
        auto legs = records::combination_legs(id.ptr());
        if (!legs) continue;
        combinations_.push_back({py::reinterpret_borrow<py::object>(id), legs->first, legs->second});
    }
    book_ = py::reinterpret_borrow<py::object>(quotes);
    version_ = version;
    return combinations_;
}

}  // namespace fxlink::trader::positions
