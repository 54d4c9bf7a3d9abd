/*
 * Turns the optional result of the id splitter into a definite pair of legs, or raises an error
 * that carries the id and a message.
 */
#include "trader/positions/buildable_legs.h"

#include "records/combination_ids.h"
#include "trader/positions/unbuildable_instrument.h"

namespace py = pybind11;

namespace fxlink::trader::positions {

Legs split_legs(PyObject* combination_id) {
    auto legs = records::combination_legs(combination_id);
    if (!legs)
        throw UnbuildableInstrument(py::reinterpret_borrow<py::object>(combination_id),
                                    "组合合约不能拆分为两条腿,持仓记录未生成:");
    return Legs{std::move(legs->first), std::move(legs->second)};
}

}  // namespace fxlink::trader::positions
