// The legs of a combination id ("SP a2705&a2709"): the text after its last
// blank (the whole id without one) split at "&", the first piece leg 1, the
// second leg 2 (trader/responses/combination_legs.h).
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::positions {

struct Legs {
    pybind11::str first, second;
};

// True when the id is text holding "&".
bool names_combination(PyObject* instrument_id);

// The two legs; UnbuildableInstrument when the id does not split into
// exactly two.
Legs split_legs(PyObject* combination_id);

}  // namespace fxlink::trader::positions
