// The result dict both forms of the order statistics build, in the order its
// keys are listed.
#pragma once

#include <pybind11/pybind11.h>

namespace fxlink::trader::orders {

struct RiskCounts {
    long long cancel_count = 0;
    long long order_count = 0;
    long long self_trade_count = 0;
    long long order_exe = 0;
    long long repeat = 0;
    long long repeat_open = 0;
    long long repeat_close = 0;
};

// {cancel_count, open_volume, order_count, self_trade_count, order_exe, otr,
// repeat} and, with `open_and_close`, repeat_open and repeat_close.
pybind11::dict risk_stats(const RiskCounts& n, const pybind11::object& open_volume, const pybind11::object& otr,
                          bool open_and_close);

}  // namespace fxlink::trader::orders
