"""The quote processor and the position rebuilds on a session against a
silent front, driven by hand: quotes held until the first login and handled
in arrival order, the StopSentinel in both states, and answers naming
instruments whose records cannot be built, which never end the session."""

import pytest

from orvane.kelchannel import ThreadChan
from session_probes import drain, log_text, wait_until
from trader_sessions import STOP, new_session

QUOTE = {"InstrumentID": "rb2705", "Volume": 1, "Turnover": 0.0, "LastPrice": 3500.0, "UpdateTime": "10:00:00",
         "UpperLimitPrice": 3700.0, "LowerLimitPrice": 3300.0, "PreSettlementPrice": 3480.0,
         **{f"{side}{kind}{n}": 1 if kind == "Volume" else 3500.0 for side in ("Bid", "Ask")
            for kind in ("Price", "Volume") for n in range(1, 6)}}
RB = {"InstrumentID": "rb2705", "ExchangeID": "SHFE", "ExchangeInstID": "rb2705", "VolumeMultiple": 10,
      "PriceTick": 1.0, "OptionsType": "", "ProductClass": "1", "StrikePrice": 0.0, "LongMarginRatio": 0.1,
      "ShortMarginRatio": 0.1}


@pytest.fixture
def session(silent_front, tmp_path):
    pushes, quotes = ThreadChan(), ThreadChan()
    api = new_session(silent_front.address, tmp_path, quote_queue=quotes,
                      Notify={"rtn_queue": pushes, "quote_queue": pushes})
    api.TradingDay = "20261215"
    api._ProductPropertyDict["rb2705"] = dict(RB)
    yield api, quotes, pushes
    for thread, channel in (("newquote", "_quote_queue"), ("sendrsp", "_sendOnRspqueue")):
        if getattr(api, thread).is_alive():
            getattr(api, channel).put(STOP)
            getattr(api, thread).join(5)
    api.Release()


def test_quotes_before_the_first_login_in_arrival_order(session):
    api, quotes, pushes = session
    for volume in (1, 2, 3):
        quotes.put(dict(QUOTE, Volume=volume))
    wait_until(lambda: quotes.empty(), 5, what="the quotes to be taken")
    assert api._Quote == {} and drain(pushes) == []
    api._is_login = True
    wait_until(lambda: api._Quote.get("rb2705", {}).get("Volume") == 3, 5, what="the held quotes")
    got = []
    wait_until(lambda: got.extend(drain(pushes)) or len(got) == 3, 5, what="the quote pushes")
    assert [p["quote"]["Volume"] for p in got] == [1, 2, 3]


@pytest.mark.parametrize("logged_in", [False, True])
def test_stop_sentinel_ends_the_processor(session, logged_in):
    api, quotes, pushes = session
    api._is_login = logged_in
    quotes.put(dict(QUOTE))
    quotes.put(STOP)
    api.newquote.join(3)
    assert not api.newquote.is_alive()
    assert ("rb2705" in api._Quote) == logged_in


def test_answers_of_unbuildable_instruments_keep_the_session(session, response_feeder):
    api = session[0]
    feeder = response_feeder(api)
    api._is_login = True
    detail = {"Direction": "0", "InstrumentID": "zz9999", "OpenDate": "20261211", "OpenPrice": 100.0,
              "TradeID": "1", "TradeType": "0", "Volume": 1}
    feeder.answers("OnRspQryInvestorPositionDetail", [detail])
    feeder.answers("OnRspQryInvestorPositionCombineDetail", [
        {"CombInstrumentID": "SP a9&b9", "InstrumentID": "a9", "LegID": 0, "ComTradeID": "1", "Direction": "0",
         "OpenDate": "20261211", "TradeID": "2", "TotalAmt": 1}])
    assert api.sendrsp.is_alive() and "zz9999" not in api._Position
    log = log_text(api)
    assert "持仓合约不在合约表中,持仓记录未生成:zz9999" in log
    assert "组合合约的腿不在合约表中,持仓记录未生成:SP a9&b9" in log
    with pytest.raises(KeyError):
        api.get_position("zz9999", block=False)
