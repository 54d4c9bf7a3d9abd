"""Default field sets of the record classes (CTP field names; texts empty,
numbers zero)."""

_NAN = float("nan")


def _fields(texts="", ints="", floats=""):
    out = {}
    for name in texts.split():
        out[name] = ""
    for name in ints.split():
        out[name] = 0
    for name in floats.split():
        out[name] = 0.0
    return dict(sorted(out.items()))


ORDER_FIELDS = _fields(
    texts="""BrokerID InvestorID InstrumentID OrderRef UserID OrderPriceType Direction CombOffsetFlag
    CombHedgeFlag TimeCondition GTDDate VolumeCondition ContingentCondition ForceCloseReason BusinessUnit
    OrderLocalID ExchangeID ParticipantID ClientID ExchangeInstID TraderID TradingDay OrderSysID OrderSource
    OrderStatus OrderType InsertDate InsertTime ActiveTime SuspendTime UpdateTime CancelTime ActiveTraderID
    ClearingPartID UserProductInfo StatusMsg ActiveUserID BranchID InvestUnitID AccountID CurrencyID IPAddress
    MacAddress OrderMemo RelativeOrderSysID""",
    ints="""VolumeTotalOriginal MinVolume IsAutoSuspend RequestID InstallID NotifySequence SettlementID
    VolumeTraded VolumeTotal SequenceNo FrontID SessionID UserForceClose BrokerOrderSeq
    ZCETotalTradedVolume IsSwapOrder""",
    floats="LimitPrice StopPrice",
)

TRADE_FIELDS = _fields(
    texts="""BrokerID InvestorID InstrumentID OrderRef UserID ExchangeID TradeID Direction OrderSysID
    ParticipantID ClientID TradingRole ExchangeInstID OffsetFlag HedgeFlag TradeDate TradeTime TradeType
    PriceSource TraderID OrderLocalID ClearingPartID BusinessUnit TradingDay TradeSource
    InvestUnitID""",
    ints="Volume SequenceNo SettlementID BrokerOrderSeq",
    floats="Price",
)

QUOTE_FIELDS = _fields(
    texts="TradingDay InstrumentID ExchangeID ExchangeInstID UpdateTime ActionDay",
    ints="""Volume UpdateMillisec BidVolume1 AskVolume1 BidVolume2 AskVolume2 BidVolume3 AskVolume3
    BidVolume4 AskVolume4 BidVolume5 AskVolume5""",
    floats="""LastPrice PreSettlementPrice PreClosePrice PreOpenInterest OpenPrice HighestPrice LowestPrice
    Turnover OpenInterest ClosePrice SettlementPrice UpperLimitPrice LowerLimitPrice PreDelta CurrDelta
    BidPrice1 AskPrice1 BidPrice2 AskPrice2 BidPrice3 AskPrice3 BidPrice4 AskPrice4 BidPrice5 AskPrice5
    AveragePrice BandingUpperPrice BandingLowerPrice""",
)

ACCOUNT_FIELDS = _fields(
    texts="BrokerID AccountID TradingDay CurrencyID BizType",
    ints="SettlementID",
    floats="""PreMortgage PreCredit PreDeposit PreBalance PreMargin InterestBase Interest Deposit Withdraw
    FrozenMargin FrozenCash FrozenCommission CurrMargin CashIn Commission CloseProfit PositionProfit Balance
    Available WithdrawQuota Reserve Credit Mortgage ExchangeMargin DeliveryMargin ExchangeDeliveryMargin
    ReserveBalance PreFundMortgageIn PreFundMortgageOut FundMortgageIn FundMortgageOut FundMortgageAvailable
    MortgageableFund SpecProductMargin SpecProductFrozenMargin SpecProductCommission SpecProductFrozenCommission
    SpecProductPositionProfit SpecProductCloseProfit SpecProductPositionProfitByAlg SpecProductExchangeMargin
    FrozenSwap RemainSwap""",
)

INSTRUMENT_FIELDS = _fields(
    texts="""InstrumentID ExchangeID InstrumentName ExchangeInstID ProductID ProductClass CreateDate OpenDate
    ExpireDate StartDelivDate EndDelivDate InstLifePhase PositionType PositionDateType MaxMarginSideAlgorithm
    UnderlyingInstrID OptionsType CombinationType""",
    ints="""DeliveryYear DeliveryMonth MaxMarketOrderVolume MinMarketOrderVolume MaxLimitOrderVolume
    MinLimitOrderVolume VolumeMultiple IsTrading""",
    floats="PriceTick LongMarginRatio ShortMarginRatio StrikePrice UnderlyingMultiple",
)

# The position record's 38 keys, in their order.
POSITION_FIELDS = {
    "pos_long": 0,
    "pos_long_today": 0,
    "pos_long_his": 0,
    "open_price_long": _NAN,
    "position_price_long": _NAN,
    "long_frozen_today": 0,
    "long_frozen_his": 0,
    "pos_short": 0,
    "pos_short_today": 0,
    "pos_short_his": 0,
    "open_price_short": _NAN,
    "position_price_short": _NAN,
    "short_frozen_today": 0,
    "short_frozen_his": 0,
    "position_profit_long": _NAN,
    "float_profit_long": _NAN,
    "position_profit_short": _NAN,
    "float_profit_short": _NAN,
    "margin": 0.0,
    "exch_margin": 0.0,
    "margin_long": 0.0,
    "margin_short": 0.0,
    "margin_rate_long": 0.0,
    "margin_rate_short": 0.0,
    "margin_volume_long": 0.0,
    "margin_volume_short": 0.0,
    "instrument_id": "",
    "exchange_id": "",
    "InstrumentID": "",
    "ExchangeID": "",
    "ins_class": "",
    "strike_price": _NAN,
    "OpenRatioByMoney": 0.0,
    "OpenRatioByVolume": 0.0,
    "CloseRatioByMoney": 0.0,
    "CloseRatioByVolume": 0.0,
    "CloseTodayRatioByMoney": 0.0,
    "CloseTodayRatioByVolume": 0.0,
}
