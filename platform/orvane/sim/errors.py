"""Error answers of the simulated broker: (ErrorID, ErrorMsg) pairs as CTP fronts give them."""

NOT_LOGGED_IN = (4, "CTP:还没有登录")
INVALID_LOGIN = (3, "CTP:不合法的登录")
AUTH_FAILED = (63, "CTP:客户端认证失败")
NOT_AUTHENTICATED = (64, "CTP:客户端未认证")
BAD_FIELD = (15, "CTP:报单字段有误")
INSTRUMENT_NOT_FOUND = (16, "CTP:找不到合约")
DUPLICATE_ORDER = (22, "CTP:不允许重复报单")
ORDER_NOT_FOUND = (25, "CTP:撤单找不到相应报单")
ORDER_FINISHED = (26, "CTP:报单已全成交或已撤销,不能再撤")
OVER_CLOSE = (30, "CTP:平仓量超过持仓量")
NO_MONEY = (31, "CTP:资金不足")
PRICE_OUT_OF_LIMITS = (52, "CTP:报单价格超出涨跌停板")
NOT_CONFIRMED = (42, "CTP:结算结果未确认")
UNSUPPORTED = (90, "CTP:不支持的功能")
REFUSED = (1, "CTP:请求被拒绝")


def error_fields(error=None):
    """Response-information fields for an error pair (or dict), or for success when `error` is None."""
    if error is None:
        return {"ErrorID": 0, "ErrorMsg": ""}
    if isinstance(error, dict):
        return {"ErrorID": int(error.get("ErrorID", REFUSED[0])), "ErrorMsg": str(error.get("ErrorMsg", REFUSED[1]))}
    return {"ErrorID": int(error[0]), "ErrorMsg": str(error[1])}


def rsp_info(error=None):
    """The response-information structure argument of a callback."""
    return ["CThostFtdcRspInfoField", error_fields(error)]
