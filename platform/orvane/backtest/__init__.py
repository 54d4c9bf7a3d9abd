"""The platform's backtest engine.

A ``BackTest`` holds what a backtest session takes from the engine: the
instruments (``symbol_infos``), the starting equity (``balance``), the quote
sources replayed step by step (``quote_dfs``, one frame per instrument with a
row per step, an empty ``InstrumentID`` meaning no quote at that step), the
replay timeline (``union_time``, whose ``height`` is the number of steps), the
quote frames for lookups (``data_dfs``), the period (``start_datetime``,
``end_datetime``), the result directory (``result_file``) and the chart switch
(``draw_line``). It receives chart points through ``push_draw_data`` and the
result frame through ``calculate_risk_metrics`` and ``finish_backtest``, and
records each call.

``sample_backtest(result_file, draw_line)`` builds an engine over the small
data set shipped with the package.
"""

from .engine import BackTest
from .sample import SAMPLE_DIR, sample_backtest, sample_quotes, sample_symbol_infos

__all__ = ["BackTest", "SAMPLE_DIR", "sample_backtest", "sample_quotes", "sample_symbol_infos"]
