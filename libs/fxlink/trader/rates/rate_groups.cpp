/*
 * Maps each rate group to the keys its answer supplies and to the one key that proves it cached,
 * holding the key lists in statics built once on the first call.
 */
#include "trader/rates/rate_groups.h"

#include "records/keys/rates.h"
#include "records/rate_records.h"

namespace fxlink::trader::rates {
namespace {

template <class Group>
std::vector<PyObject*> first_keys(const Group& group, std::size_t count) {
    std::vector<PyObject*> out;
    // Each entry is the address of a key variable and is read here, so the keys must exist before
    // the first answer_keys call.
    for (std::size_t i = 0; i < count; ++i) out.push_back(*group[i]);
    return out;
}

}  // namespace

const std::vector<PyObject*>& answer_keys(RateGroup group) {
    // The margin answer gives the four rates; LongMarginRatio and
    // ShortMarginRatio are the instrument table's own.
    static const std::vector<PyObject*> margin = first_keys(records::margin_rate_keys(), 4);
    static const std::vector<PyObject*> commission = first_keys(records::commission_keys(), 6);
    static const std::vector<PyObject*> option_cost = first_keys(records::option_cost_keys(), 5);
    static const std::vector<PyObject*> option_commission = first_keys(records::option_commission_keys(), 8);
    switch (group) {
        case RateGroup::Margin:
            return margin;
        case RateGroup::Commission:
            return commission;
        case RateGroup::OptionCost:
            return option_cost;
        case RateGroup::OptionCommission:
            break;
    }
    return option_commission;
}

// The commission rates belong to two groups, so OpenRatioByMoney cannot prove that the exercise
// rates are there too. An option commission group is therefore marked by StrikeRatioByVolume,
// which the plain commission group lacks.
PyObject* marker_key(RateGroup group) {
    switch (group) {
        case RateGroup::Margin:
            return keys::LongMarginRatioByMoney;
        case RateGroup::Commission:
            return keys::OpenRatioByMoney;
        case RateGroup::OptionCost:
            return keys::FixedMargin;
        case RateGroup::OptionCommission:
            break;
    }
    return keys::StrikeRatioByVolume;
}

}  // namespace fxlink::trader::rates
