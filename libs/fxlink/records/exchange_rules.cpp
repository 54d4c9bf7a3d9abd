/*
 * Builds a new list on each call, so a caller may change its own.
 */
#include "records/exchange_rules.h"

#include "records/keys/instruments.h"

namespace py = pybind11;

namespace fxlink::records {

py::list shfe_group_ids() {
    py::list ids;
    ids.append(py::handle(keys::SHFE));
    ids.append(py::handle(keys::INE));
    return ids;
}

}  // namespace fxlink::records
