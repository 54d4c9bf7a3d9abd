// The position record of a two-leg combination (get_comb_position and its
// builder _get__comb_position), one rule for the live and the backtest
// session. One long unit of the combination is a long lot of leg 1 against a
// short lot of leg 2, one short unit the reverse; the volumes are the smaller
// of the legs' directional volumes, the open price of a side the difference of
// the legs' open amounts over the paired lots (best- or worst-priced details
// first), its floating profit that spread marked against the legs' best
// prices. Margins are 0.0 and position profits NaN; the rates, frozen volumes
// and quotes come from the session.
//
// The two sessions differ only in what CombPositionForm names and in the
// services CombPositionSession gives.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace fxlink::trader::combinations {

// The contract multiplier of the profits when leg 1's VolumeMultiple is 0 or
// None.
enum class MultiplierFallback {
    SecondLeg,   // leg 2's VolumeMultiple
    NotANumber,  // NaN: the profits are NaN
};

struct CombPositionForm {
    PyObject* const* future_class;  // ins_class of a combination that is no option ("COMB", "FUTURE")
    MultiplierFallback fallback;
    bool asks_second_leg_rates;  // the builder also asks leg 2's futures rates (results unused)
    bool prefetches_leg_rates;   // the view fills both legs' rate caches before it builds
};

// Live: "COMB", leg 2's multiplier, leg 2's rates asked, the view prefetches.
extern const CombPositionForm kLiveCombPosition;
// Backtest: "FUTURE", NaN, leg 1's rates only, no prefetch.
extern const CombPositionForm kBacktestCombPosition;

// What the rule reads and asks of one session. The books are borrowed from
// the session, which outlives the call.
class CombPositionSession {
public:
    virtual ~CombPositionSession() = default;

    virtual PyObject* instruments() = 0;    // _ProductPropertyDict
    virtual PyObject* quotes() = 0;         // _Quote
    virtual PyObject* details() = 0;        // _PositionDetailDict
    virtual PyObject* data_lock() = 0;      // the session's re-entrant lock
    virtual PyObject* trading_day() = 0;    // TradingDay; nullptr or None before it is known
    virtual PyObject* subscriptions() = 0;  // _Subscribequeue, or None

    // One printed daily-log entry, written under data_lock.
    virtual void log(const std::string& text) = 0;

    // The session's rate getters (MarginRates, CommissionRates and their
    // option forms) and its frozen positions.
    virtual pybind11::dict margin_rates(PyObject* instrument_id, bool block) = 0;
    virtual pybind11::dict commission_rates(PyObject* instrument_id, bool block) = 0;
    virtual pybind11::dict option_margin_rates(PyObject* instrument_id, PyObject* input_price, bool block) = 0;
    virtual pybind11::dict option_commission_rates(PyObject* instrument_id, bool block) = 0;
    virtual pybind11::dict frozen_position(PyObject* instrument_id) = 0;
};

// The books of a session that keeps them under the same member names (the
// live and the backtest session); the session's own form adds the log, the
// rates and the frozen positions.
template <class Session>
class SessionCombBooks : public CombPositionSession {
public:
    explicit SessionCombBooks(Session& st) : st_(st) {}

    PyObject* instruments() override { return st_.ProductPropertyDict.ptr(); }
    PyObject* quotes() override { return st_.Quote.ptr(); }
    PyObject* details() override { return st_.PositionDetailDict.ptr(); }
    PyObject* data_lock() override { return st_.data_lock.ptr(); }
    PyObject* trading_day() override { return st_.TradingDay.ptr(); }
    PyObject* subscriptions() override { return st_.Subscribequeue.ptr(); }

protected:
    Session& st_;
};

// get_comb_position: {} for an empty id (None or ""), nothing logged; the
// " -不支持的合约持仓" line and {} for an id that is not a combination of the
// instrument table (ProductClass "3"), does not split into two legs, or whose
// legs are not both in the table; otherwise {"Subscribe": [id, leg 1, leg 2]}
// on the subscription channel (when there is one), the form's prefetch, and
// the record. Raises pybind11::error_already_set.
pybind11::dict comb_position_view(CombPositionSession& session, const CombPositionForm& form, PyObject* id,
                                  bool best_price, bool block);

// _get__comb_position: the record of combination `id`, which must be in the
// instrument table with its leg 1 (KeyError otherwise, ValueError for an id
// without two legs). Rates are asked before data_lock is taken, the leg
// quotes copied under it, the legs' details read and ordered under it, the
// frozen positions asked after it is released. Raises
// pybind11::error_already_set.
pybind11::dict comb_position_record(CombPositionSession& session, const CombPositionForm& form, PyObject* id,
                                    bool best_price, bool block);

}  // namespace fxlink::trader::combinations
