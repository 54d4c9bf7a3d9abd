"""The fill and detail ordering (sort_by_datetime_and_tradeid): trades by
date and time then numeric trade id, details by opening date, combination
details by the DCE/GFEX type priority first; the same records come back in
a new list, and no record is written to, not even while the keys are
formed or when a record does not fit."""

import copy
import random

import pytest



@pytest.fixture
def api(idle_session):
    with idle_session.data_lock:
        idle_session._ProductPropertyDict.clear()
        idle_session._ProductPropertyDict.update(
            {iid: {"InstrumentID": iid, "ExchangeID": exchange}
             for iid, exchange in [("a2705", "DCE"), ("a2709", "DCE"), ("si2705", "GFEX"), ("si2709", "GFEX"),
                                   ("rb2705", "SHFE"), ("rb2710", "SHFE")]})
    return idle_session


def trade(name, date, time, trade_id):
    return {"name": name, "TradeDate": date, "TradeTime": time, "TradeID": trade_id}


def names(records):
    return [r["name"] for r in records]


def sort_unchanged(api, records, mode):
    """The sorted names; the records and the list passed in are left as they were."""
    before = copy.deepcopy(records)
    order = list(records)
    result = api.sort_by_datetime_and_tradeid(records, mode)
    assert records == before and records == order and result is not records
    assert all(any(r is x for x in records) for r in result) and len(result) == len(records)
    return names(result)


def test_trades(api):
    records = [
        trade("next day", "20251025", "09:00:00", "1"),
        trade("late, id 12 padded", "20251024", "22:31:49", "   12"),
        trade("late, id 9", "20251024", "22:31:49", "9"),
        trade("no time", "20251024", "", "50"),
        trade("none time", "20251024", None, "49"),
        trade("morning", "20251024", "09:10:00", "2"),
        trade("id 1 2 3", "20251024", "09:10:00", "1 2 3"),
        trade("not a number", "20251024", "09:10:00", " B 7"),
        trade("not a number either", "20251024", "09:10:00", "A-1"),
    ]
    assert sort_unchanged(api, records, "trade") == [
        "none time", "no time", "morning", "id 1 2 3", "not a number either", "not a number", "late, id 9",
        "late, id 12 padded", "next day"]
    assert api.sort_by_datetime_and_tradeid([], "trade") == []


def test_trade_ids_read_as_int_reads_them(api):
    records = [trade(name, "20251024", "09:10:00", trade_id) for name, trade_id in [
        ("id 011", "011"), ("blank id", "   "), ("id 10 in full-width digits", "\uff11\uff10"), ("id 11", "11"),
        ("id 0 0", " 0 0")]]
    assert sort_unchanged(api, records, "trade") == [
        "id 0 0", "id 10 in full-width digits", "id 011", "id 11", "blank id"]


def test_details(api):
    records = [{"name": n, "OpenDate": d, "TradeID": t} for n, d, t in
               [("second tie", "20251024", " 7"), ("older", 20251023, "99"), ("first tie", "20251024", "7"),
                ("lower id", " 20251024 ", "3")]]
    records.insert(0, records.pop(2))
    assert sort_unchanged(api, records, "pos") == ["older", "lower id", "first tie", "second tie"]


def combination(name, comb, open_date="20251024", trade_id="1", com_trade_id="1"):
    return {"name": name, "CombInstrumentID": comb, "OpenDate": open_date, "TradeID": trade_id,
            "ComTradeID": com_trade_id}


def test_combination_details(api):
    types = ["BFO", "BES", "STG", "STD", "PRT", "BLS", "OPL", "SPC", "SP"]
    on_dce = [combination(t, f"{t} a2705&a2709", open_date=str(20251001 + i)) for i, t in enumerate(reversed(types))]
    others = [combination("SHFE SP", "SP rb2705&rb2710", open_date="20240101"),
              combination("unknown type", "XYZ a2705&a2709", open_date="20240101", trade_id="2"),
              combination("SP same legs", "SP si2705&si2705"),
              combination("GFEX SP", "SP si2705&si2709"),
              combination("com id 2", "SPC a2705&a2709", open_date="20251001", trade_id="5", com_trade_id="  2"),
              combination("com id 10", "SPC a2705&a2709", open_date="20251001", trade_id="5", com_trade_id="10")]
    records = on_dce + others
    random.Random(7).shuffle(records)
    got = sort_unchanged(api, records, "pos_combin")
    assert got == types[:7] + ["com id 2", "com id 10", "SPC", "SP", "GFEX SP", "SP same legs", "SHFE SP",
                               "unknown type"]
    assert sort_unchanged(api, records, "Trade") == got  # any other mode text


def test_no_record_is_written_to(api):
    own = trade("own keys", "20251024", "09:00:00", "5")
    own.update(_combined_dt="mine", _TradeID="mine too", _ComTradeID=1, _priority=2)
    bad = trade("bad date", "20251324", "09:00:00", "6")
    kept = copy.deepcopy([own, bad])
    with pytest.raises(ValueError):
        api.sort_by_datetime_and_tradeid([own, bad], "trade")
    assert [own, bad] == kept
    assert api.sort_by_datetime_and_tradeid([own], "trade")[0] == kept[0]
    fine = dict(combination("fine", "SP a2705&a2709"), _combined_dt=1, _priority=2)
    for broken, error in [(combination("no blank", "SPa2705&a2709"), ValueError),
                          (combination("two ampersands", "SP a2705&a2709&a2709"), ValueError),
                          (combination("unlisted leg", "SP a2705&zz999"), KeyError),
                          (dict(combination("no open date", "SP a2705&a2709"), OpenDate="2025-10-24"), ValueError)]:
        kept = copy.deepcopy([fine, broken])
        with pytest.raises(error):
            api.sort_by_datetime_and_tradeid([fine, broken], "pos_combin")
        assert [fine, broken] == kept
    with pytest.raises(KeyError):
        api.sort_by_datetime_and_tradeid([{"TradeDate": "20251024"}], "trade")


def test_a_list_emptied_while_it_is_ordered(api):
    """A trade id whose text empties the list being ordered: the ordering goes on over the records it took."""
    class Emptying(int):
        def __str__(self):
            records.clear()
            return int.__str__(self)

    # Records of more fields than a dict's smallest table: freed, their tables go back to the allocator.
    records = [dict(trade("second", "20251024", "09:10:00", "2"), **{f"f{i}": i for i in range(8)}),
               dict(trade("first", "20251024", "09:10:00", Emptying(1)), **{f"f{i}": i for i in range(8)})]
    assert names(api.sort_by_datetime_and_tradeid(records, "trade")) == ["first", "second"] and records == []
    assert names(api.sort_by_datetime_and_tradeid((r for r in [trade("only", "20251024", "", "1")]), "trade")) == [
        "only"]
    with pytest.raises(TypeError, match="data_list must be a sequence of records"):
        api.sort_by_datetime_and_tradeid(5, "trade")
