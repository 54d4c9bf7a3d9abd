#include "trader/combinations/spread_price.h"

#include "foundation/call_arguments.h"
#include "foundation/class_registry.h"
#include "foundation/error_boundary.h"
#include "records/spread_quote.h"

namespace py = pybind11;

namespace fxlink::trader::combinations {
namespace {

PyObject* spread_price_body(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"quote_leg1", "quote_leg2"};
    static const arguments::Parameters params{"spread_price", names, 2, 2, false};
    PyObject* legs[2];
    if (!arguments::bind(params, args, nargsf, kwnames, legs)) return nullptr;
    return boundary::call(
        [&]() -> PyObject* { return records::spread_quote(legs[0], legs[1], records::kLiveSpread).release().ptr(); });
}

PyMethodDef spread_price_method_def = {
    "spread_price", classes::fast(spread_price_body), METH_FASTCALL | METH_KEYWORDS,
    "spread_price(quote_leg1, quote_leg2): the spread quote of a two-leg combination from its legs' quotes."};

}  // namespace

void install_spread_price(py::handle cls) { classes::add_native_method(cls, &spread_price_method_def); }

}  // namespace fxlink::trader::combinations
