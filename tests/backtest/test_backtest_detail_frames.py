"""The backtest's typed frame filter and its marking of the position-detail
frame: conditions cast to the column's type, profits by date and by trade,
the account's totals, and the failure on the constructed session's frame."""

import polars as pl
import pytest

from backtest_fixtures import Sessions, held_engine, sessions, stop_workers, table  # noqa: F401 (fixtures)

ROWS = pl.DataFrame({"OpenDate": [20260105, 20260102], "Direction": ["0", "1"], "Volume": [2, 1]})


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """A session whose replay never starts, so nothing else prints meanwhile."""
    made = Sessions(tmp_path_factory.mktemp("frames"))
    api, notify = made(held_engine(table()))
    assert notify["ans_queue"].get(timeout=5) is True
    yield api, notify
    stop_workers(api)


@pytest.mark.parametrize("op", ["==", "!=", ">", "<", ">=", "<=", "="])
def test_an_empty_frame_gives_the_constant_false_condition(shared, op):
    api, _ = shared
    condition = api.filter_with_auto_cast(ROWS.clear(), "missing", object(), op)
    assert ROWS.filter(condition).height == 0


@pytest.mark.parametrize("column, value, op, kept", [
    ("OpenDate", "20260105", "==", [20260105]),  # text cast to the integer column
    ("OpenDate", 20260103, ">=", [20260105]),  # already of the column's type
    ("Direction", "0", "!=", [20260102]),
    ("Volume", 1.0, "<=", [20260102]),
])
def test_conditions_compare_the_cast_value(shared, column, value, op, kept):
    api, _ = shared
    assert ROWS.filter(api.filter_with_auto_cast(ROWS, column, value, op))["OpenDate"].to_list() == kept


def test_filter_errors_and_the_warning(shared, capsys):
    api, _ = shared
    with pytest.raises(ValueError, match="^不支持的运算符：=$"):
        api.filter_with_auto_cast(ROWS, "Volume", 1, "=")
    with pytest.raises(KeyError):
        api.filter_with_auto_cast(ROWS, "missing", 1)
    condition = api.filter_with_auto_cast(df=ROWS, col_name="OpenDate", value="x1", operator="=")
    assert ROWS.filter(condition).height == 0
    assert capsys.readouterr().out == "警告：值 x1 无法转换为 Int64 类型，返回空结果\n"


def details():
    return pl.DataFrame({
        "InstrumentID": ["m2605", "rb2605", "m2605", "m2605"],
        "OpenPrice": [100.0, 3000.0, 98.0, 90.0],
        "LastSettlementPrice": [99.0, 3000.0, 100.0, 95.0],
        "Volume": [2, 1, 1, 0],
        "Direction": ["0", "0", "1", "0"],
        "OpenDate": ["20260105", "20260105", "20260102", "20260102"],
        "PositionProfitByDate": [0.0, 7.0, 0.0, 4.0],
        "PositionProfitByTrade": [0.0, 11.0, 0.0, 4.0],
    })


def mark(api, iid, price=105.0):
    frame = api._PositionDetailData
    api._calculate_positiondetail(
        {"InstrumentID": iid}, 10, price, vol_gt0_expr=pl.col("Volume") > 0,
        is_today_expr=api.filter_with_auto_cast(frame, "OpenDate", "20260105"), buy_long=pl.col("Direction") == "0")


def test_marking_one_instruments_details(sessions, capsys):
    api, notify = sessions(held_engine(table()))
    assert notify["ans_queue"].get(timeout=5) is True
    api._PositionDetailData = details()
    capsys.readouterr()
    mark(api, "m2605")
    out = api._PositionDetailData
    assert out["InstrumentID"].to_list() == ["rb2605", "m2605", "m2605", "m2605"]
    assert out["OpenPrice"].to_list() == [3000.0, 100.0, 98.0, 90.0]
    assert out["PositionProfitByDate"].to_list() == [7.0, 100.0, -50.0, 0.0]
    assert out["PositionProfitByTrade"].to_list() == [11.0, 100.0, -70.0, 0.0]
    assert (api._AccountDict["PositionProfit"], api._AccountDict["float_profit"]) == (57.0, 41.0)
    line = capsys.readouterr().out
    assert line.startswith("_calculate_positiondetail耗时2: ") and line.endswith(" 57.0 41.0\n")

    mark(api, "cu2605")  # no details: the order stays, the totals are set again
    assert api._PositionDetailData.equals(out)
    assert (api._AccountDict["PositionProfit"], api._AccountDict["float_profit"]) == (57.0, 41.0)


def test_the_constructed_sessions_frame_fails_and_changes_nothing(sessions):
    api, notify = sessions(held_engine(table()))
    assert notify["ans_queue"].get(timeout=5) is True
    api._AccountDict.update({"PositionProfit": 1.5, "float_profit": 2.5})
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        api._calculate_positiondetail({"InstrumentID": "m2605"}, 10, 105.0, pl.lit(True), pl.lit(True), pl.lit(True))
    assert api._PositionDetailData.shape == (0, 0)
    assert (api._AccountDict["PositionProfit"], api._AccountDict["float_profit"]) == (1.5, 2.5)
    with pytest.raises(KeyError):
        api._calculate_positiondetail({}, 10, 105.0, pl.lit(True), pl.lit(True), pl.lit(True))
