// The combination instruments of _Quote with their legs, in _Quote's order,
// for the quote processor's walks over the combinations a leg's quote
// concerns. Checked against _Quote on every use by its version tag: when an
// entry was added or removed since the last use, the ids are read again.
// Use with data_lock and the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "foundation/dict_versions.h"

namespace fxlink::trader::positions {

struct QuotedCombination {
    pybind11::object id;  // the combination id, as _Quote holds it
    pybind11::str leg1, leg2;
};

class QuotedCombinations {
public:
    // The combination ids of `quotes` (_Quote) whose id splits into two legs.
    const std::vector<QuotedCombination>& of(PyObject* quotes);

    // Known without a look under data_lock: `quotes` held no combination id
    // when last read and no entry was added or removed since (its tag is
    // read with the GIL held, so no other thread changes it meanwhile).
    bool known_none(PyObject* quotes) const {
        const std::uint64_t version = dicts::version_of(quotes);
        return combinations_.empty() && quotes == book_.ptr() && version != 0 && version == version_;
    }

private:
    pybind11::object book_;
    std::uint64_t version_ = 0;
    std::vector<QuotedCombination> combinations_;
};

}  // namespace fxlink::trader::positions
