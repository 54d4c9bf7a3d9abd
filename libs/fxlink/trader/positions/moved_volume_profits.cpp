/*
 * Shares out the four profit fields of a position detail when volume moves from it to another
 * detail. profit_rule_for derives the rule from the exchange, and move_profits reads both details
 * into arrays, computes there and writes back last. An array slot belongs to the field that
 * profit_field gives for the same index, so reading and writing must use that one order.
 */
#include "trader/positions/moved_volume_profits.h"

#include <array>

#include "foundation/values.h"
#include "records/keys/instruments.h"
#include "records/keys/positions.h"
#include "records/python_numbers.h"
#include "trader/session/request_fields.h"

namespace py = pybind11;

namespace fxlink::trader::positions {
namespace {

namespace num = records::numbers;

using Values = std::array<py::object, kProfitFieldCount>;

Values profits_of(PyObject* detail) {
    Values out;
    for (int i = 0; i < kProfitFieldCount; ++i) out[i] = required(detail, profit_field(i));
    return out;
}

Values zeros() {
    Values out;
    for (py::object& v : out) v = py::float_(0.0);
    return out;
}

void write_profits(PyObject* detail, const Values& values) {
    for (int i = 0; i < kProfitFieldCount; ++i) set_key(detail, profit_field(i), values[i].ptr());
}

}  // namespace

ProfitRule profit_rule_for(PyObject* exchange_id) {
    if (values::equals(exchange_id, keys::DCE) || values::equals(exchange_id, keys::GFEX))
        return ProfitRule::StayWithSource;
    return ProfitRule::MoveWithVolume;
}

PyObject* profit_field(int index) {
    PyObject* const fields[kProfitFieldCount] = {keys::PositionProfitByDate, keys::PositionProfitByTrade,
                                                 keys::CloseProfitByDate, keys::CloseProfitByTrade};
    // The index must lie from 0 to kProfitFieldCount - 1.
    return fields[index];
}

void move_profits(const ProfitMove& m, ProfitRule rule) {
    // Every value is computed first, so a field that fails leaves both details as they were.
    const Values source = profits_of(m.source);
    // A new destination is not read, so it need not hold the profit fields yet.
    const Values destination = m.destination_is_new ? zeros() : profits_of(m.destination);
    Values source_after = source, destination_after = destination;
    // The source keeps its whole profit while it exists; if it is removed, the destination takes
    // over the full amounts, so the total is preserved.
    if (rule == ProfitRule::StayWithSource) {
        if (m.source_removed)
            for (int i = 0; i < kProfitFieldCount; ++i) destination_after[i] = num::add(destination[i], source[i]);
    } else if (m.source_volume != 0) {
        // A profit of 300 on volume 3 with 1 moved gives a share of 100: the source keeps 200 and
        // the destination gains 100. With a source volume of 0 no division takes place and no
        // profit moves.
        py::int_ volume(m.source_volume), moved(m.moved);
        for (int i = 0; i < kProfitFieldCount; ++i) {
            py::object share = num::mul(num::div(source[i], volume), moved);
            source_after[i] = num::sub(source[i], share);
            destination_after[i] = m.destination_is_new ? share : num::add(destination[i], share);
        }
    }
    // A removed source is not written to; the destination is written in either case.
    if (!m.source_removed) write_profits(m.source, source_after);
    write_profits(m.destination, destination_after);
}

}  // namespace fxlink::trader::positions
