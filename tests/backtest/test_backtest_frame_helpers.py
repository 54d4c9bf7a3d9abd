"""Frame helpers of a backtest session: the trading session's sorts and
stacking, with the one difference that a frame without rows has its date
column converted by sort_by_date."""

import datetime

import polars as pl
import pytest

from backtest_fixtures import shared  # noqa: F401 (fixture)


def test_sort_by_datetime_keeps_a_callers_datetime_column(shared):
    api, _ = shared
    df = pl.DataFrame({"TradeDate": ["20251025", "20251024", "20251024"],
                       "TradeTime": ["09:00:00", "22:31:49", None], "datetime": [1, 2, 3]})
    out = api.sort_by_datetime(df)
    assert out.columns == ["TradeDate", "TradeTime", "datetime"] and out["datetime"].to_list() == [3, 2, 1]
    named = pl.DataFrame({"d": [20250102, 20250101], "t": ["00:00:00", "00:00:00"]})
    assert api.sort_by_datetime(named, date_col="d", time_col="t")["d"].to_list() == [20250101, 20250102]
    with pytest.raises(pl.exceptions.PolarsError):
        api.sort_by_datetime(pl.DataFrame({"TradeDate": ["20251024"], "TradeTime": ["9:00"]}))


def test_sort_by_date(shared):
    api, _ = shared
    ints = pl.DataFrame({"ExpireDate": [20251024, 20240101], "x": [1, 2]})
    out = api.sort_by_date(ints)
    assert out["ExpireDate"].to_list() == [datetime.date(2024, 1, 1), datetime.date(2025, 10, 24)]
    assert out["x"].to_list() == [2, 1]
    with_empty = pl.DataFrame({"ExpireDate": ["20251024", "", "20240101"]})
    assert api.sort_by_date(with_empty) is with_empty


def test_sort_by_date_converts_a_frame_without_rows(shared):
    api, _ = shared
    no_rows = pl.DataFrame({"ExpireDate": [], "x": []}, schema={"ExpireDate": pl.String, "x": pl.Int64})
    out = api.sort_by_date(no_rows)
    assert out.height == 0 and out.schema == {"ExpireDate": pl.Date, "x": pl.Int64}
    with pytest.raises(pl.exceptions.ColumnNotFoundError):
        api.sort_by_date(pl.DataFrame({"other": []}))


def test_align_and_vstack(shared):
    api, _ = shared
    wide = pl.DataFrame({"a": [1], "b": ["x"], "c": [True]})
    narrow = pl.DataFrame({"a": [2]})
    out = api.align_and_vstack(df1=narrow, df2=wide)
    assert out.to_dict(as_series=False) == {"a": [1, 2], "b": ["x", ""], "c": [True, False]}
    assert api.align_and_vstack.__doc__.endswith("缺失列填充默认值（数值列0，字符串列空），然后合并")
