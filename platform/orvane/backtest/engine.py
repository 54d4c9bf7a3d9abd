"""The backtest engine object."""

import math

import polars


class BackTest:
    def __init__(
        self,
        symbol_infos=None,
        balance=1_000_000.0,
        quote_dfs=None,
        union_time=None,
        data_dfs=None,
        start_datetime=None,
        end_datetime=None,
        result_file=".",
        draw_line=False,
    ):
        self.symbol_infos = dict(symbol_infos) if symbol_infos else {}
        self.balance = balance
        self.quote_dfs = list(quote_dfs) if quote_dfs else []
        self.union_time = union_time if union_time is not None else polars.DataFrame({"datetime": []})
        self.data_dfs = list(data_dfs) if data_dfs else []
        self.start_datetime = start_datetime
        self.end_datetime = end_datetime
        self.result_file = result_file
        self.draw_line = draw_line
        self.draw_points = []
        self.finished = None

    def push_draw_data(self, current_datetime, current_balance, pre_balance, current_risk_ratio):
        """Records one chart point; four none values end the chart."""
        self.draw_points.append((current_datetime, current_balance, pre_balance, current_risk_ratio))

    def calculate_risk_metrics(self, result):
        """Risk metrics of a result frame with a ``Balance`` column: the final
        equity, the total return and the largest drawdown (money and ratio)."""
        if result is None or result.height == 0 or "Balance" not in result.columns:
            return {"final_balance": self.balance, "total_return": 0.0, "max_drawdown": 0.0, "max_drawdown_ratio": 0.0}
        balances = [float(b) for b in result["Balance"].to_list() if b is not None]
        peak = float(self.balance)
        max_dd = 0.0
        max_dd_ratio = 0.0
        for b in balances:
            if math.isnan(b):
                continue
            peak = max(peak, b)
            dd = peak - b
            if dd > max_dd:
                max_dd = dd
            if peak > 0 and dd / peak > max_dd_ratio:
                max_dd_ratio = dd / peak
        final = balances[-1] if balances else float(self.balance)
        start = float(self.balance)
        return {
            "final_balance": final,
            "total_return": (final - start) / start if start else 0.0,
            "max_drawdown": max_dd,
            "max_drawdown_ratio": max_dd_ratio,
        }

    def finish_backtest(self, result):
        """Receives the result frame at the end of a run without chart."""
        self.finished = result
