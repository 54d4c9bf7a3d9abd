import polars

from orvane.backtest import BackTest


def test_engine_members():
    bt = BackTest(symbol_infos={"rb2505": {"ExchangeID": "SHFE"}}, balance=500000.0, result_file="/tmp")
    assert bt.symbol_infos["rb2505"]["ExchangeID"] == "SHFE"
    assert bt.balance == 500000.0
    assert bt.union_time.height == 0
    assert bt.quote_dfs == [] and bt.data_dfs == []
    assert bt.draw_line is False

    bt.push_draw_data(current_datetime=1, current_balance=2.0, pre_balance=1.0, current_risk_ratio=0.1)
    bt.push_draw_data(None, None, None, None)
    assert bt.draw_points[-1] == (None, None, None, None)

    frame = polars.DataFrame({"Balance": [500000.0, 510000.0, 490000.0]})
    metrics = bt.calculate_risk_metrics(frame)
    assert metrics["max_drawdown"] == 20000.0
    bt.finish_backtest(frame)
    assert bt.finished is frame
