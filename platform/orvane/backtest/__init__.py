"""The platform's backtest engine.

A ``BackTest`` holds what a backtest session takes from the engine: the
instruments (``symbol_infos``), the starting equity (``balance``), the quote
sources replayed step by step (``quote_dfs``, one quote map per step each, an
empty ``InstrumentID`` meaning no quote at that step), the replay timeline
(``union_time``, whose ``height`` is the number of steps), the quote frames
for lookups (``data_dfs``), the period (``start_datetime``, ``end_datetime``),
the result directory (``result_file``) and the chart switch (``draw_line``).
It receives chart points through ``push_draw_data`` and the result frame
through ``calculate_risk_metrics`` and ``finish_backtest``.
"""

from .engine import BackTest

__all__ = ["BackTest"]
