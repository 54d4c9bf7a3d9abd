"""The backtest engine object."""

import inspect
import math

import polars

_NO_QUOTE = ""


class BackTest:
    """What a backtest takes its instruments, money and quotes from, and what
    receives its chart points and results.

    Built from quote rows (maps holding at least ``InstrumentID``,
    ``TradingDay``, ``datetime`` and ``ctp_datetime``), the engine derives:
    ``union_time``, the distinct ``datetime`` values in ascending order (one
    replay step each); ``data_dfs``, one frame per instrument with its own
    rows by ``datetime``; ``quote_dfs``, one frame per instrument with a row
    for every step of ``union_time``, whose ``InstrumentID`` is empty where
    the instrument has no quote at that step. A replay walks the frames of
    ``quote_dfs`` in lock step with ``iter_rows(named=True)``.

    ``quote_dfs``, ``union_time`` and ``data_dfs`` given explicitly take the
    place of the derived ones. A period bound that is not given is that end
    of ``union_time``: without ``start_datetime`` and ``end_datetime`` the
    period spans the data (none without any step).

    Calls the engine receives are recorded: ``draw_calls`` (each as the
    positional and keyword arguments given) with ``draw_points`` (the same
    as four-value tuples), ``risk_calls`` and ``finish_calls`` (the frames
    given). ``calculate_risk_metrics`` answers a copy of ``risk_metrics``
    when it is set, else the final equity, total return and largest drawdown
    of the frame's ``Balance`` column.
    """

    def __init__(
        self,
        symbol_infos=None,
        quotes=None,
        balance=1_000_000.0,
        start_datetime=None,
        end_datetime=None,
        result_file=".",
        draw_line=False,
        *,
        quote_dfs=None,
        union_time=None,
        data_dfs=None,
    ):
        self.symbol_infos = dict(symbol_infos) if symbol_infos else {}
        self.balance = balance
        self.start_datetime = start_datetime
        self.end_datetime = end_datetime
        self.result_file = result_file
        self.draw_line = draw_line

        derived_union, derived_data, derived_quotes = _derive(self.symbol_infos, quotes)
        self.union_time = union_time if union_time is not None else derived_union
        self.data_dfs = list(data_dfs) if data_dfs is not None else derived_data
        self.quote_dfs = list(quote_dfs) if quote_dfs is not None else derived_quotes
        first, last = _span(self.union_time)
        if self.start_datetime is None:
            self.start_datetime = first
        if self.end_datetime is None:
            self.end_datetime = last

        self.draw_calls = []
        self.draw_points = []
        self.risk_calls = []
        self.finish_calls = []
        self.risk_metrics = None
        self.finished = None

    def push_draw_data(self, *args, **kwargs):
        """One chart point (current_datetime, current_balance, pre_balance,
        current_risk_ratio), by position or by name; four none values end the
        chart."""
        bound = _DRAW_SIGNATURE.bind(*args, **kwargs)
        self.draw_calls.append((args, dict(kwargs)))
        self.draw_points.append(tuple(bound.arguments[name] for name in _DRAW_SIGNATURE.parameters))

    def calculate_risk_metrics(self, result):
        """Risk metrics of the result frame, merged into the run's summary."""
        self.risk_calls.append(result)
        if self.risk_metrics is not None:
            return dict(self.risk_metrics)
        return _default_metrics(result, self.balance)

    def finish_backtest(self, result):
        """Receives the result frame at the end of a run without chart."""
        self.finish_calls.append(result)
        self.finished = result


def _draw_point(current_datetime, current_balance, pre_balance, current_risk_ratio):
    """The parameters of one chart point."""


_DRAW_SIGNATURE = inspect.signature(_draw_point)


def _derive(symbol_infos, quotes):
    """union_time, data_dfs and quote_dfs of a list of quote rows."""
    if not quotes:
        return polars.DataFrame({"datetime": []}), [], []
    frame = _frame_of(quotes)
    union_time = frame.select(polars.col("datetime").unique().sort())
    ids = frame.get_column("InstrumentID").unique(maintain_order=True).to_list()
    order = list(symbol_infos)
    for iid in ids:
        if iid not in symbol_infos:
            order.append(iid)
    # Each instrument's rows in their order, the whole frame let go before
    # they are sorted and aligned (an id that is null matches no instrument).
    if len(ids) == 1 and ids[0] is not None:
        parts = {(ids[0],): frame}
    else:
        parts = frame.partition_by("InstrumentID", maintain_order=True, as_dict=True)
    del frame
    data_dfs, quote_dfs = [], []
    for iid in order:
        rows = parts.pop((iid,), None) if iid is not None else None
        if rows is None or rows.is_empty():
            continue
        if not _ascending(rows.get_column("datetime")):
            rows = rows.sort("datetime")
        data_dfs.append(rows)
        aligned = union_time.join(rows, on="datetime", how="left", maintain_order="left")
        aligned = aligned.with_columns(polars.col("InstrumentID").fill_null(_NO_QUOTE)).select(rows.columns)
        quote_dfs.append(aligned)
    return union_time, data_dfs, quote_dfs


def _span(union_time):
    """The first and the last step of the timeline, (None, None) without one."""
    if union_time is None or "datetime" not in union_time.columns or union_time.height == 0:
        return None, None
    steps = union_time.get_column("datetime")
    return steps.min(), steps.max()


def _ascending(column):
    """True when the column's values rise strictly, with no null: sorting
    its frame by it would change nothing."""
    if not (column.dtype.is_temporal() or column.dtype.is_numeric()):
        return False
    ticks = column.to_physical()
    return ticks.null_count() == 0 and bool((ticks.diff().slice(1) > 0).all())


def _frame_of(quotes):
    """The frame of the quote rows, built one column at a time: the columns
    in the order their keys first appear, a row's missing key as null, each
    column's type inferred from all its values as a frame built from the
    rows infers it, without the row build's copy of every value."""
    rows = quotes if isinstance(quotes, list) else list(quotes)
    if not all(type(row) is dict for row in rows):
        return polars.DataFrame(rows, infer_schema_length=None)
    names = {}
    for row in rows:
        names.update(row)  # only the keys and their order are used
    return polars.DataFrame([polars.Series(name, [row.get(name) for row in rows], strict=False) for name in names])


def _default_metrics(result, balance):
    """Final equity, total return and largest drawdown (money and ratio) of a
    frame with a ``Balance`` column."""
    start = float(balance)
    if result is None or result.height == 0 or "Balance" not in result.columns:
        return {"final_balance": start, "total_return": 0.0, "max_drawdown": 0.0, "max_drawdown_ratio": 0.0}
    balances = [float(b) for b in result["Balance"].to_list() if b is not None and not math.isnan(float(b))]
    peak, max_dd, max_dd_ratio = start, 0.0, 0.0
    for b in balances:
        peak = max(peak, b)
        dd = peak - b
        max_dd = max(max_dd, dd)
        if peak > 0:
            max_dd_ratio = max(max_dd_ratio, dd / peak)
    final = balances[-1] if balances else start
    return {
        "final_balance": final,
        "total_return": (final - start) / start if start else 0.0,
        "max_drawdown": max_dd,
        "max_drawdown_ratio": max_dd_ratio,
    }
