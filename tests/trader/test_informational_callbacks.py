import pytest

from session_probes import log_text
from trader_sessions import structure

CHANNELS = ("_sendOnRspqueue", "_OnRtnOrderqueue", "_OnRtnTradequeue", "_sendReqQryqueue", "_sendReqQryqueue_order")


def info(message):
    return structure("RspInfoField", ErrorID=5, ErrorMsg=message)


@pytest.fixture
def api(idle_session, capsys):
    capsys.readouterr()
    yield idle_session
    assert all(getattr(idle_session, name).empty() for name in CHANNELS)  # nothing queued, ever


margin = structure("InvestorProductGroupMarginField", ProductGroupID="rb", LongExchMargin=10.0)

PRINTS = [
    ("OnRtnTradingNotice", (structure("TradingNoticeInfoField", SendTime="10:00:00", FieldContent="abc"),),
     "发送时间: 10:00:00 消息正文: abc\n"),
    ("OnRspQryMaxOrderVolume", (structure("QryMaxOrderVolumeField", InstrumentID="IF2406", MaxVolume=20), None, 1, True),
     "合约代码 IF2406 最大允许报单数量 20\n"),
    ("OnErrRtnQuoteAction", (structure("QuoteActionField"), info("报价操作失败")), "报价操作失败\n"),
    ("OnRspQryInvestorProductGroupMargin", (None, None, 1, True), "{}\n"),
    ("OnRspQryInvestorProductGroupMargin", (margin, None, 1, True),
     str({n: getattr(margin, n) for n in sorted(margin._field_names)}) + "\n"),
    ("OnRspQryExchangeMarginRate", (structure("ExchangeMarginRateField"), None, 1, True), ""),
    ("OnRtnExecOrder", (structure("ExecOrderField"),), ""),
    ("OnRtnBulletin", (structure("BulletinField"),), ""),
    ("OnRtnInstrumentStatus", (structure("InstrumentStatusField"),), ""),
]


@pytest.mark.parametrize("name, args, printed", PRINTS)
def test_informational_callbacks_print_or_do_nothing(api, capsys, name, args, printed):
    assert getattr(api, name)(*args) is None
    assert capsys.readouterr().out == printed


def test_exercise_request_sends_nothing(api):
    before = api._nRequestID
    assert api.ReqExecOrderInsert() is None
    assert api._nRequestID == before


@pytest.mark.parametrize("name, args", [
    ("OnErrRtnQuoteAction", (structure("QuoteActionField"), None)),
    ("OnRtnTradingNotice", (None,)),
    ("OnRspQryMaxOrderVolume", (None, None, 1, True)),
])
def test_missing_structures_are_logged_not_raised(api, capsys, name, args):
    """Mended: a none structure where a field is read is logged; the callback returns."""
    assert getattr(api, name)(*args) is None
    assert f"回调{name}执行出错,数据丢失,错误信息:AttributeError" in capsys.readouterr().out
    assert f"回调{name}执行出错" in log_text(api)
