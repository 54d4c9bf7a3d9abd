"""The backtest's chronological sort of trades, details and combination
details: keys beside the records, ids compared as whole numbers (others
after them by text), no combination-type priority."""

import copy

import pytest

from backtest_fixtures import shared  # noqa: F401 (fixture)


def trade(tid, date="20251024", time="22:31:49"):
    return {"TradeID": tid, "TradeDate": date, "TradeTime": time}


def detail(tid, open_date="20251024", com=None, comb="SP m2605&m2609"):
    record = {"TradeID": tid, "OpenDate": open_date, "CombInstrumentID": comb}
    if com is not None:
        record["ComTradeID"] = com
    return record


def tids(records):
    return [r["TradeID"] for r in records]


@pytest.mark.parametrize("mode, records, expected", [
    ("trade", [trade("  12"), trade("3")], ["3", "  12"]),
    ("trade", [trade("x1"), trade("  12"), trade("3")], ["3", "  12", "x1"]),
    ("trade", [trade("1", time="09:00:00"), trade("2", time="")], ["2", "1"]),
    ("trade", [trade("1", date="20251025", time="09:00:00"), trade("2"), trade("3", time="09:10:00")],
     ["3", "2", "1"]),
    ("trade", [trade("2", date=20251024), trade("1", date=20251024)], ["1", "2"]),
    ("trade", [trade("1 2 3"), trade("99")], ["99", "1 2 3"]),
    ("trade", [trade("5"), trade(" 5 ")], ["5", " 5 "]),  # equal keys keep their order
    ("pos", [detail("9", open_date="20251025"), detail("20"), detail(" 3")], [" 3", "20", "9"]),
    ("pos", [detail("2", open_date=20251024), detail("1", open_date=" 20251024 ")], ["1", "2"]),
])
def test_orders_by_time_then_trade_id(shared, mode, records, expected):
    api, _ = shared
    before = copy.deepcopy(records)
    out = api.sort_by_datetime_and_tradeid(records, mode)
    assert tids(out) == expected
    assert records == before  # no key added, input order kept
    assert all(any(r is o for o in records) for r in out)


def test_combination_mode_has_no_type_priority(shared):
    api, _ = shared
    records = [detail("1", "20251025", "1", "SP m2605&m2609"), detail("1", "20251024", "7", "SPC m2605&y2605"),
               detail("1", "20251024", "  3", "BFO x"), {"TradeID": "1", "OpenDate": "20251024", "ComTradeID": "5"}]
    out = api.sort_by_datetime_and_tradeid(tuple(records), "pos_combin")
    assert [r["ComTradeID"] for r in out] == ["  3", "5", "7", "1"]
    assert api.sort_by_datetime_and_tradeid([], "trade") == [] and api.sort_by_datetime_and_tradeid([], "x") == []


@pytest.mark.parametrize("mode, records, error", [
    ("Trade", [trade("1")], KeyError),  # any other text is the combination mode
    ("trade", [trade("1"), trade("2", time="9:00")], ValueError),
    ("trade", [trade("1", date="2025-10-24")], ValueError),
    ("pos", [detail("1", open_date="2025-10-24")], ValueError),
    ("pos", [{"OpenDate": "20251024"}], KeyError),
])
def test_records_that_do_not_fit_raise(shared, mode, records, error):
    api, _ = shared
    before = copy.deepcopy(records)
    with pytest.raises(error):
        api.sort_by_datetime_and_tradeid(records, mode)
    assert records == before
