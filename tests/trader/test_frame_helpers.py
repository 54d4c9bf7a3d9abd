"""Frame sorting and stacking helpers of the trading session."""

import datetime

import polars as pl
import pytest



def test_sort_by_datetime_orders_by_date_and_time_null_first(idle_session):
    df = pl.DataFrame({
        "TradeDate": ["20251024", "20251024", "20251024", "20251023"],
        "TradeTime": ["22:31:49", "09:00:01", None, "23:00:00"],
        "TradeID": ["a", "b", "c", "d"],
    })
    out = idle_session.sort_by_datetime(df)
    assert out["TradeID"].to_list() == ["c", "d", "b", "a"]
    assert out.columns == df.columns
    assert df["TradeID"].to_list() == ["a", "b", "c", "d"]  # input untouched


def test_sort_by_datetime_keeps_a_column_named_datetime(idle_session):
    df = pl.DataFrame({"TradeDate": [20251024, 20251024], "TradeTime": ["10:00:00", "09:00:00"], "datetime": [1, 2]})
    out = idle_session.sort_by_datetime(df)
    assert out.columns == ["TradeDate", "TradeTime", "datetime"]
    assert out["datetime"].to_list() == [2, 1]


def test_sort_by_datetime_named_columns_and_empty_frame(idle_session):
    df = pl.DataFrame({"d": ["20250102", "20250101"], "t": ["00:00:00", "00:00:00"]})
    assert idle_session.sort_by_datetime(df, date_col="d", time_col="t")["d"].to_list() == ["20250101", "20250102"]
    empty = pl.DataFrame({"TradeDate": [], "TradeTime": []}, schema={"TradeDate": pl.String, "TradeTime": pl.String})
    assert idle_session.sort_by_datetime(empty).height == 0


def test_sort_by_datetime_rejects_a_bad_time(idle_session):
    df = pl.DataFrame({"TradeDate": ["20251024"], "TradeTime": ["9:00"]})
    with pytest.raises(pl.exceptions.PolarsError):
        idle_session.sort_by_datetime(df)


def test_sort_by_date(idle_session):
    ints = pl.DataFrame({"ExpireDate": [20251024, 20240101], "x": [1, 2]})
    out = idle_session.sort_by_date(ints)
    assert out.columns == ["ExpireDate", "x"]
    assert out["ExpireDate"].to_list() == [datetime.date(2024, 1, 1), datetime.date(2025, 10, 24)]

    with_empty = pl.DataFrame({"ExpireDate": ["20251024", "", "20240101"]})
    assert idle_session.sort_by_date(with_empty) is with_empty

    no_rows = pl.DataFrame({"other": []})
    assert idle_session.sort_by_date(no_rows) is no_rows


@pytest.mark.parametrize("value", ["   ", "2025-10-24"])
def test_sort_by_date_rejects_what_is_no_date(idle_session, value):
    with pytest.raises(pl.exceptions.PolarsError):
        idle_session.sort_by_date(pl.DataFrame({"ExpireDate": ["20251024", value]}))


def test_align_and_vstack_fills_missing_columns_by_type(idle_session):
    wide = pl.DataFrame({
        "i": [1], "f": [1.5], "u": pl.Series([7], dtype=pl.UInt64), "s": ["x"], "b": [True],
        "d": [datetime.date(2025, 1, 1)], "i32": pl.Series([3], dtype=pl.Int32),
    })
    narrow = pl.DataFrame({"i": [2], "extra": ["dropped"]})
    out = idle_session.align_and_vstack(narrow, wide)  # the wider frame's rows come first
    assert out.columns == wide.columns
    assert out.row(0) == wide.row(0)
    assert out.row(1) == (2, 0.0, 0, "", False, None, None)


def test_align_and_vstack_equal_widths_keep_the_first_frames_columns(idle_session):
    a = pl.DataFrame({"A": [1], "B": ["x"]})
    b = pl.DataFrame({"A": [2], "C": ["y"]})
    out = idle_session.align_and_vstack(a, b)
    assert out.columns == ["A", "B"]
    assert out.rows() == [(1, "x"), (2, "")]


def test_align_and_vstack_type_clash_is_the_librarys_error(idle_session):
    with pytest.raises(pl.exceptions.PolarsError):
        idle_session.align_and_vstack(pl.DataFrame({"A": [1], "B": [2]}), pl.DataFrame({"A": ["x"]}))
