#include "trader/rates/rate_groups.h"

#include "records/keys.h"

namespace fxlink::trader::rates {

const KeyList& group_keys(RateGroup group) {
    static const KeyList margin{keys::LongMarginRatioByMoney, keys::ShortMarginRatioByMoney,
                                keys::LongMarginRatioByVolume, keys::ShortMarginRatioByVolume};
    static const KeyList commission{keys::OpenRatioByMoney,   keys::OpenRatioByVolume,
                                    keys::CloseRatioByMoney,  keys::CloseRatioByVolume,
                                    keys::CloseTodayRatioByMoney, keys::CloseTodayRatioByVolume};
    static const KeyList option_cost{keys::FixedMargin, keys::MiniMargin, keys::Royalty, keys::ExchFixedMargin,
                                     keys::ExchMiniMargin};
    static const KeyList option_commission{keys::OpenRatioByMoney,       keys::OpenRatioByVolume,
                                           keys::CloseRatioByMoney,      keys::CloseRatioByVolume,
                                           keys::CloseTodayRatioByMoney, keys::CloseTodayRatioByVolume,
                                           keys::StrikeRatioByMoney,     keys::StrikeRatioByVolume};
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

const KeyList& margin_rate_keys() {
    static const KeyList k{keys::LongMarginRatioByMoney,  keys::ShortMarginRatioByMoney, keys::LongMarginRatioByVolume,
                           keys::ShortMarginRatioByVolume, keys::LongMarginRatio,         keys::ShortMarginRatio};
    return k;
}

}  // namespace fxlink::trader::rates
