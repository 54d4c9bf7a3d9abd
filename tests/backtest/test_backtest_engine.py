"""The backtest engine stand-in: frames derived from quote rows, recorded
calls, and the sample data set shipped with the package."""

from datetime import datetime
from pathlib import Path

import polars
import pytest

import orvane
from orvane.backtest import SAMPLE_DIR, BackTest, sample_backtest

T1, T2, T3 = (datetime(2026, 1, 5, 9, m) for m in (1, 2, 3))


def row(iid, stamp, price):
    return {"InstrumentID": iid, "TradingDay": "20260105", "datetime": stamp, "ctp_datetime": stamp, "LastPrice": price}


def test_frames_derived_from_quote_rows():
    quotes = [row("b", T1, 10.0), row("a", T2, 1.5), row("b", T3, 11.0), row("a", T1, 1.0), row("b", T2, 10.5)]
    bt = BackTest(symbol_infos={"a": {}, "b": {}}, quotes=quotes, start_datetime=T1, end_datetime=T3)

    assert bt.union_time.height == 3
    assert bt.union_time["datetime"].to_list() == [T1, T2, T3]
    # a frame per instrument, in the table's order, its own rows by time
    assert [f["InstrumentID"].to_list() for f in bt.data_dfs] == [["a", "a"], ["b", "b", "b"]]
    assert bt.data_dfs[0]["LastPrice"].to_list() == [1.0, 1.5]
    # a row per step; no quote of "a" at T3: empty id there
    steps = [list(f.iter_rows(named=True)) for f in bt.quote_dfs]
    assert [r["InstrumentID"] for r in steps[0]] == ["a", "a", ""]
    assert [r["InstrumentID"] for r in steps[1]] == ["b", "b", "b"]
    assert steps[0][1]["ctp_datetime"] == T2 and steps[0][2]["LastPrice"] is None
    assert type(steps[1][0]["ctp_datetime"]) is type(bt.start_datetime)


def test_explicit_members_and_empty_engine():
    frame = polars.DataFrame({"InstrumentID": ["x"], "datetime": [T1]})
    union = polars.DataFrame({"datetime": [T1]})
    bt = BackTest(symbol_infos={"x": {"ExchangeID": "SHFE"}}, balance=500000.0, result_file="/tmp",
                  quote_dfs=[frame], union_time=union, data_dfs=[frame])
    assert bt.quote_dfs == [frame] and bt.data_dfs == [frame] and bt.union_time is union
    assert bt.balance == 500000.0 and bt.result_file == "/tmp" and bt.draw_line is False

    empty = BackTest()
    assert empty.symbol_infos == {} and empty.quote_dfs == [] and empty.data_dfs == []
    assert empty.union_time.height == 0


def test_calls_are_recorded():
    bt = BackTest(balance=500000.0)
    bt.push_draw_data(current_datetime=T1, current_balance=2.0, pre_balance=1.0, current_risk_ratio=0.1)
    bt.push_draw_data(None, None, None, None)
    assert bt.draw_calls == [((), {"current_datetime": T1, "current_balance": 2.0, "pre_balance": 1.0,
                                   "current_risk_ratio": 0.1}),
                             ((None, None, None, None), {})]
    assert bt.draw_points == [(T1, 2.0, 1.0, 0.1), (None, None, None, None)]
    with pytest.raises(TypeError):
        bt.push_draw_data(None, None, None)

    frame = polars.DataFrame({"Balance": [500000.0, 510000.0, 490000.0]})
    assert bt.calculate_risk_metrics(frame)["max_drawdown"] == 20000.0
    bt.risk_metrics = {"夏普比率": 1.25}
    answered = bt.calculate_risk_metrics(frame)
    assert answered == {"夏普比率": 1.25} and answered is not bt.risk_metrics
    assert bt.risk_calls == [frame, frame]

    bt.finish_backtest(frame)
    assert bt.finish_calls == [frame] and bt.finished is frame


def test_sample_data_set(tmp_path):
    bt = sample_backtest(str(tmp_path), draw_line=True)
    assert bt.result_file == str(tmp_path) and bt.draw_line is True and bt.balance == 1000000.0
    infos = bt.symbol_infos
    exchanges = {e["ExchangeID"] for e in infos.values() if e["ProductClass"] == "1"}
    assert "SHFE" in exchanges and exchanges & {"DCE", "CZCE"}

    combos = [i for i, e in infos.items() if e["ProductClass"] == "3"]
    assert combos and all("&" in i for i in combos)
    options = {i: e for i, e in infos.items() if e["OptionsType"] in ("1", "2")}
    assert {e["OptionsType"] for e in options.values()} == {"1", "2"}
    assert len({e["UnderlyingInstrID"] for e in options.values()}) == 1
    option_keys = ["VolumeMultiple", "FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin", "ExchMiniMargin",
                   "OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
                   "CloseTodayRatioByMoney", "CloseTodayRatioByVolume", "StrikeRatioByMoney", "StrikeRatioByVolume"]
    assert all(k in e for e in options.values() for k in option_keys)
    futures = [e for e in infos.values() if e["OptionsType"] not in ("1", "2")]
    assert all("OpenRatioByMoney" in e and "OpenRatioByVolume" in e and "PriceTick" in e for e in futures)

    assert 200 <= bt.union_time.height <= 1000
    days = {d for f in bt.data_dfs for d in f["TradingDay"].to_list()}
    assert len(days) >= 3
    quoted = {f["InstrumentID"][0] for f in bt.data_dfs}
    assert set(combos) <= quoted and set(options) <= quoted
    assert all(f.height == bt.union_time.height for f in bt.quote_dfs)
    assert any("" in f["InstrumentID"].to_list() for f in bt.quote_dfs)
    assert bt.start_datetime == bt.union_time["datetime"][0]


def test_sample_files_are_installed_with_the_package():
    installed = Path(orvane.__file__).parent / "backtest" / "sample"
    assert SAMPLE_DIR == installed
    assert (installed / "instruments.json").is_file() and (installed / "quotes.csv").is_file()


def frames_built_from_rows(symbol_infos, quotes):
    """union_time, data_dfs and quote_dfs as a frame built from the rows at
    once gives them: what the engine's column build must match."""
    frame = polars.DataFrame(quotes, infer_schema_length=None)
    union = frame.select("datetime").unique().sort("datetime")
    order = list(symbol_infos) + [i for i in frame["InstrumentID"].unique(maintain_order=True).to_list()
                                  if i not in symbol_infos]
    data, aligned = [], []
    for iid in order:
        if iid is None:  # equal to no id
            continue
        rows = frame.filter(polars.col("InstrumentID") == iid).sort("datetime")
        if rows.is_empty():
            continue
        data.append(rows)
        joined = union.join(rows, on="datetime", how="left", maintain_order="left")
        aligned.append(joined.with_columns(polars.col("InstrumentID").fill_null("")).select(rows.columns))
    return union, data, aligned


T4 = datetime(2026, 1, 5, 9, 4)


@pytest.mark.parametrize("quotes", [
    # one instrument, in order and out of order
    [row("a", T1, 1.0), row("a", T2, 2.0), row("a", T3, 3.0)],
    [row("a", T3, 3.0), row("a", T1, 1.0), row("a", T2, 2.0)],
    # ints and floats in one column, a key that only later rows have, nulls
    [row("a", T1, 1), dict(row("a", T2, 2.5), Volume=3), dict(row("b", T1, None), Volume=None),
     dict(row("b", T3, 4), Note="x")],
    # an id of no instrument in the table, a row without id, a time only one instrument has
    [row("a", T1, 1.0), row("z", T2, 2.0), row(None, T3, 3.0), row("a", T4, 4.0), row("z", T1, 5.0)],
], ids=["sorted", "unsorted", "mixed-columns", "odd-ids"])
def test_frames_match_a_frame_built_from_the_rows(quotes):
    infos = {"a": {}, "b": {}}
    bt = BackTest(symbol_infos=infos, quotes=quotes)
    union, data, aligned = frames_built_from_rows(infos, quotes)
    assert bt.union_time.equals(union) and bt.union_time.schema == union.schema
    assert len(bt.data_dfs) == len(data) and len(bt.quote_dfs) == len(aligned)
    for mine, theirs in zip(bt.data_dfs + bt.quote_dfs, data + aligned):
        assert mine.schema == theirs.schema and mine.equals(theirs, null_equal=True)
