// The two legs that a combination's position record is built from
// (records/combination_ids.h): leg 1 the first piece of its id's leg part,
// leg 2 the second.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::positions {

struct Legs {
    pybind11::str first, second;
};

// The two legs; UnbuildableInstrument when the id does not split into
// exactly two.
Legs split_legs(PyObject* combination_id);

}  // namespace fxlink::trader::positions
