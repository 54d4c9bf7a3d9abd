"""Every CTP structure class the bindings offer, with its fields in CTP's order.

Field kinds: text unless marked ":i" (integer) or ":f" (float). Prices, ratios and
money are floats; volumes, counts and ids such as FrontID, SessionID and RequestID
are integers; codes, dates and times are texts.
"""

from ._ctp_struct_base import make_struct

_LEVELS = " ".join(
    f"BidPrice{n}:f BidVolume{n}:i AskPrice{n}:f AskVolume{n}:i" for n in range(1, 6)
)

_SPECS = {
    # --- session and login ---
    "CThostFtdcRspInfoField": "ErrorID:i ErrorMsg",
    "CThostFtdcFrontInfoField": "FrontAddr QryFreq:i FTDPkgFreq:i",
    "CThostFtdcReqAuthenticateField": "BrokerID UserID UserProductInfo AuthCode AppID",
    "CThostFtdcRspAuthenticateField": "BrokerID UserID UserProductInfo AppID AppType",
    "CThostFtdcReqUserLoginField": (
        "TradingDay BrokerID UserID Password UserProductInfo InterfaceProductInfo ProtocolInfo "
        "MacAddress OneTimePassword LoginRemark ClientIPPort:i ClientIPAddress"
    ),
    "CThostFtdcRspUserLoginField": (
        "TradingDay LoginTime BrokerID UserID SystemName FrontID:i SessionID:i MaxOrderRef "
        "SHFETime DCETime CZCETime FFEXTime INETime SysVersion GFEXTime"
    ),
    "CThostFtdcUserLogoutField": "BrokerID UserID",
    "CThostFtdcSpecificInstrumentField": "InstrumentID",
    # --- settlement ---
    "CThostFtdcQrySettlementInfoField": "BrokerID InvestorID TradingDay AccountID CurrencyID",
    "CThostFtdcSettlementInfoField": (
        "TradingDay SettlementID:i BrokerID InvestorID SequenceNo:i Content AccountID CurrencyID"
    ),
    "CThostFtdcSettlementInfoConfirmField": (
        "BrokerID InvestorID ConfirmDate ConfirmTime SettlementID:i AccountID CurrencyID"
    ),
    # --- instruments ---
    "CThostFtdcQryInstrumentField": "ExchangeID ExchangeInstID ProductID InstrumentID",
    "CThostFtdcQryClassifiedInstrumentField": (
        "InstrumentID ExchangeID ExchangeInstID ProductID TradingType ClassType"
    ),
    "CThostFtdcInstrumentField": (
        "InstrumentID ExchangeID InstrumentName ExchangeInstID ProductID ProductClass "
        "DeliveryYear:i DeliveryMonth:i MaxMarketOrderVolume:i MinMarketOrderVolume:i "
        "MaxLimitOrderVolume:i MinLimitOrderVolume:i VolumeMultiple:i PriceTick:f CreateDate "
        "OpenDate ExpireDate StartDelivDate EndDelivDate InstLifePhase IsTrading:i PositionType "
        "PositionDateType LongMarginRatio:f ShortMarginRatio:f MaxMarginSideAlgorithm "
        "UnderlyingInstrID StrikePrice:f OptionsType UnderlyingMultiple:f CombinationType"
    ),
    "CThostFtdcQryCombLegField": "LegInstrumentID",
    "CThostFtdcCombLegField": (
        "CombInstrumentID LegID:i LegInstrumentID Direction LegMultiple:i ImplyLevel:i"
    ),
    "CThostFtdcInstrumentStatusField": (
        "ExchangeID SettlementGroupID InstrumentStatus TradingSegmentSN:i EnterTime EnterReason "
        "ExchangeInstID InstrumentID"
    ),
    # --- funds ---
    "CThostFtdcQryTradingAccountField": "BrokerID InvestorID CurrencyID BizType AccountID",
    "CThostFtdcTradingAccountField": (
        "BrokerID AccountID PreMortgage:f PreCredit:f PreDeposit:f PreBalance:f PreMargin:f "
        "InterestBase:f Interest:f Deposit:f Withdraw:f FrozenMargin:f FrozenCash:f "
        "FrozenCommission:f CurrMargin:f CashIn:f Commission:f CloseProfit:f PositionProfit:f "
        "Balance:f Available:f WithdrawQuota:f Reserve:f TradingDay SettlementID:i Credit:f "
        "Mortgage:f ExchangeMargin:f DeliveryMargin:f ExchangeDeliveryMargin:f ReserveBalance:f "
        "CurrencyID PreFundMortgageIn:f PreFundMortgageOut:f FundMortgageIn:f FundMortgageOut:f "
        "FundMortgageAvailable:f MortgageableFund:f SpecProductMargin:f "
        "SpecProductFrozenMargin:f SpecProductCommission:f SpecProductFrozenCommission:f "
        "SpecProductPositionProfit:f SpecProductCloseProfit:f SpecProductPositionProfitByAlg:f "
        "SpecProductExchangeMargin:f BizType FrozenSwap:f RemainSwap:f OptionValue:f"
    ),
    "CThostFtdcQryBrokerTradingParamsField": "BrokerID InvestorID CurrencyID AccountID",
    "CThostFtdcBrokerTradingParamsField": (
        "BrokerID InvestorID MarginPriceType Algorithm AvailIncludeCloseProfit CurrencyID "
        "OptionRoyaltyPriceType AccountID"
    ),
    # --- positions ---
    "CThostFtdcQryInvestorPositionField": "BrokerID InvestorID InstrumentID ExchangeID InvestUnitID",
    "CThostFtdcInvestorPositionField": (
        "InstrumentID BrokerID InvestorID PosiDirection HedgeFlag PositionDate YdPosition:i "
        "Position:i LongFrozen:i ShortFrozen:i LongFrozenAmount:f ShortFrozenAmount:f "
        "OpenVolume:i CloseVolume:i OpenAmount:f CloseAmount:f PositionCost:f PreMargin:f "
        "UseMargin:f FrozenMargin:f FrozenCash:f FrozenCommission:f CashIn:f Commission:f "
        "CloseProfit:f PositionProfit:f PreSettlementPrice:f SettlementPrice:f TradingDay "
        "SettlementID:i OpenCost:f ExchangeMargin:f CombPosition:i CombLongFrozen:i "
        "CombShortFrozen:i CloseProfitByDate:f CloseProfitByTrade:f TodayPosition:i "
        "MarginRateByMoney:f MarginRateByVolume:f StrikeFrozen:i StrikeFrozenAmount:f "
        "AbandonFrozen:i ExchangeID YdStrikeFrozen:i InvestUnitID PositionCostOffset:f "
        "TasPosition:i TasPositionCost:f"
    ),
    "CThostFtdcQryInvestorPositionDetailField": (
        "BrokerID InvestorID InstrumentID ExchangeID InvestUnitID"
    ),
    # The 29 fields of a position detail, in CTP's order.
    "CThostFtdcInvestorPositionDetailField": (
        "BrokerID InvestorID HedgeFlag Direction OpenDate TradeID Volume:i OpenPrice:f "
        "TradingDay SettlementID:i TradeType ExchangeID CloseProfitByDate:f "
        "CloseProfitByTrade:f PositionProfitByDate:f PositionProfitByTrade:f Margin:f "
        "ExchMargin:f MarginRateByMoney:f MarginRateByVolume:f LastSettlementPrice:f "
        "SettlementPrice:f CloseVolume:i CloseAmount:f TimeFirstVolume:i InvestUnitID "
        "SpecPosiType InstrumentID CombInstrumentID"
    ),
    "CThostFtdcQryInvestorPositionCombineDetailField": (
        "BrokerID InvestorID CombInstrumentID ExchangeID InvestUnitID"
    ),
    # The 21 fields of a combination leg detail.
    "CThostFtdcInvestorPositionCombineDetailField": (
        "TradingDay OpenDate ExchangeID SettlementID:i BrokerID InvestorID ComTradeID TradeID "
        "HedgeFlag Direction TotalAmt:i Margin:f ExchMargin:f MarginRateByMoney:f "
        "MarginRateByVolume:f LegID:i LegMultiple:i TradeGroupID InvestUnitID InstrumentID "
        "CombInstrumentID"
    ),
    "CThostFtdcQryInvestorProductGroupMarginField": (
        "BrokerID InvestorID HedgeFlag ExchangeID InvestUnitID ProductGroupID"
    ),
    "CThostFtdcInvestorProductGroupMarginField": (
        "BrokerID InvestorID TradingDay SettlementID:i FrozenMargin:f LongFrozenMargin:f "
        "ShortFrozenMargin:f UseMargin:f LongUseMargin:f ShortUseMargin:f ExchMargin:f "
        "LongExchMargin:f ShortExchMargin:f CloseProfit:f FrozenCommission:f Commission:f "
        "FrozenCash:f CashIn:f PositionProfit:f OffsetAmount:f LongOffsetAmount:f "
        "ShortOffsetAmount:f ExchOffsetAmount:f LongExchOffsetAmount:f ShortExchOffsetAmount:f "
        "HedgeFlag ExchangeID InvestUnitID ProductGroupID"
    ),
    # --- market data ---
    "CThostFtdcQryDepthMarketDataField": "InstrumentID ExchangeID ProductClass",
    "CThostFtdcDepthMarketDataField": (
        "TradingDay ExchangeID InstrumentID ExchangeInstID LastPrice:f PreSettlementPrice:f "
        "PreClosePrice:f PreOpenInterest:f OpenPrice:f HighestPrice:f LowestPrice:f Volume:i "
        "Turnover:f OpenInterest:f ClosePrice:f SettlementPrice:f UpperLimitPrice:f "
        "LowerLimitPrice:f PreDelta:f CurrDelta:f UpdateTime UpdateMillisec:i "
        + _LEVELS
        + " AveragePrice:f ActionDay BandingUpperPrice:f BandingLowerPrice:f"
    ),
    # --- orders and trades ---
    "CThostFtdcInputOrderField": (
        "BrokerID InvestorID InstrumentID OrderRef UserID OrderPriceType Direction "
        "CombOffsetFlag CombHedgeFlag LimitPrice:f VolumeTotalOriginal:i TimeCondition GTDDate "
        "VolumeCondition MinVolume:i ContingentCondition StopPrice:f ForceCloseReason "
        "IsAutoSuspend:i BusinessUnit RequestID:i UserForceClose:i IsSwapOrder:i ExchangeID "
        "InvestUnitID AccountID CurrencyID ClientID MacAddress IPAddress OrderMemo "
        "SessionReqSeq:i"
    ),
    "CThostFtdcOrderField": (
        "BrokerID InvestorID InstrumentID OrderRef UserID OrderPriceType Direction "
        "CombOffsetFlag CombHedgeFlag LimitPrice:f VolumeTotalOriginal:i TimeCondition GTDDate "
        "VolumeCondition MinVolume:i ContingentCondition StopPrice:f ForceCloseReason "
        "IsAutoSuspend:i BusinessUnit RequestID:i OrderLocalID ExchangeID ParticipantID "
        "ClientID ExchangeInstID TraderID InstallID:i OrderSubmitStatus NotifySequence:i "
        "TradingDay SettlementID:i OrderSysID OrderSource OrderStatus OrderType VolumeTraded:i "
        "VolumeTotal:i InsertDate InsertTime ActiveTime SuspendTime UpdateTime CancelTime "
        "ActiveTraderID ClearingPartID SequenceNo:i FrontID:i SessionID:i UserProductInfo "
        "StatusMsg UserForceClose:i ActiveUserID BrokerOrderSeq:i RelativeOrderSysID "
        "ZCETotalTradedVolume:i IsSwapOrder:i BranchID InvestUnitID AccountID CurrencyID "
        "IPAddress MacAddress OrderMemo SessionReqSeq:i"
    ),
    "CThostFtdcQryOrderField": (
        "BrokerID InvestorID InstrumentID ExchangeID OrderSysID InsertTimeStart InsertTimeEnd "
        "InvestUnitID"
    ),
    "CThostFtdcInputOrderActionField": (
        "BrokerID InvestorID OrderActionRef:i OrderRef RequestID:i FrontID:i SessionID:i "
        "ExchangeID OrderSysID ActionFlag LimitPrice:f VolumeChange:i UserID InstrumentID "
        "InvestUnitID MacAddress IPAddress OrderMemo SessionReqSeq:i"
    ),
    "CThostFtdcOrderActionField": (
        "BrokerID InvestorID OrderActionRef:i OrderRef RequestID:i FrontID:i SessionID:i "
        "ExchangeID OrderSysID ActionFlag LimitPrice:f VolumeChange:i ActionDate ActionTime "
        "TraderID InstallID:i OrderLocalID ActionLocalID ParticipantID ClientID BusinessUnit "
        "OrderActionStatus UserID StatusMsg BranchID InvestUnitID MacAddress InstrumentID "
        "IPAddress OrderMemo SessionReqSeq:i"
    ),
    "CThostFtdcTradeField": (
        "BrokerID InvestorID InstrumentID OrderRef UserID ExchangeID TradeID Direction "
        "OrderSysID ParticipantID ClientID TradingRole ExchangeInstID OffsetFlag HedgeFlag "
        "Price:f Volume:i TradeDate TradeTime TradeType PriceSource TraderID OrderLocalID "
        "ClearingPartID BusinessUnit SequenceNo:i TradingDay SettlementID:i BrokerOrderSeq:i "
        "TradeSource InvestUnitID"
    ),
    "CThostFtdcQryTradeField": (
        "BrokerID InvestorID InstrumentID ExchangeID TradeID TradeTimeStart TradeTimeEnd "
        "InvestUnitID"
    ),
    "CThostFtdcQryMaxOrderVolumeField": (
        "BrokerID InvestorID Direction OffsetFlag HedgeFlag MaxVolume:i ExchangeID InvestUnitID "
        "InstrumentID"
    ),
    # --- combination actions ---
    "CThostFtdcInputCombActionField": (
        "BrokerID InvestorID CombActionRef UserID Direction Volume:i CombDirection HedgeFlag "
        "ExchangeID MacAddress InvestUnitID FrontID:i SessionID:i InstrumentID IPAddress"
    ),
    "CThostFtdcCombActionField": (
        "BrokerID InvestorID CombActionRef UserID Direction Volume:i CombDirection HedgeFlag "
        "ActionLocalID ExchangeID ParticipantID ClientID ExchangeInstID TraderID InstallID:i "
        "ActionStatus NotifySequence:i TradingDay SettlementID:i SequenceNo:i FrontID:i "
        "SessionID:i UserProductInfo StatusMsg MacAddress ComTradeID BranchID InvestUnitID "
        "InstrumentID IPAddress"
    ),
    # --- rates ---
    "CThostFtdcQryInstrumentMarginRateField": (
        "BrokerID InvestorID HedgeFlag ExchangeID InvestUnitID InstrumentID"
    ),
    "CThostFtdcInstrumentMarginRateField": (
        "InvestorRange BrokerID InvestorID HedgeFlag LongMarginRatioByMoney:f "
        "LongMarginRatioByVolume:f ShortMarginRatioByMoney:f ShortMarginRatioByVolume:f "
        "IsRelative:i ExchangeID InvestUnitID InstrumentID"
    ),
    "CThostFtdcQryInstrumentCommissionRateField": (
        "BrokerID InvestorID ExchangeID InvestUnitID InstrumentID"
    ),
    "CThostFtdcInstrumentCommissionRateField": (
        "InvestorRange BrokerID InvestorID OpenRatioByMoney:f OpenRatioByVolume:f "
        "CloseRatioByMoney:f CloseRatioByVolume:f CloseTodayRatioByMoney:f "
        "CloseTodayRatioByVolume:f ExchangeID BizType InvestUnitID InstrumentID"
    ),
    "CThostFtdcQryExchangeMarginRateField": "BrokerID HedgeFlag ExchangeID InstrumentID",
    "CThostFtdcExchangeMarginRateField": (
        "BrokerID HedgeFlag LongMarginRatioByMoney:f LongMarginRatioByVolume:f "
        "ShortMarginRatioByMoney:f ShortMarginRatioByVolume:f ExchangeID InstrumentID"
    ),
    "CThostFtdcQryOptionInstrTradeCostField": (
        "BrokerID InvestorID HedgeFlag InputPrice:f UnderlyingPrice:f ExchangeID InvestUnitID "
        "InstrumentID"
    ),
    "CThostFtdcOptionInstrTradeCostField": (
        "BrokerID InvestorID HedgeFlag FixedMargin:f MiniMargin:f Royalty:f ExchFixedMargin:f "
        "ExchMiniMargin:f ExchangeID InvestUnitID InstrumentID"
    ),
    "CThostFtdcQryOptionInstrCommRateField": (
        "BrokerID InvestorID ExchangeID InvestUnitID InstrumentID"
    ),
    "CThostFtdcOptionInstrCommRateField": (
        "InvestorRange BrokerID InvestorID OpenRatioByMoney:f OpenRatioByVolume:f "
        "CloseRatioByMoney:f CloseRatioByVolume:f CloseTodayRatioByMoney:f "
        "CloseTodayRatioByVolume:f StrikeRatioByMoney:f StrikeRatioByVolume:f ExchangeID "
        "InvestUnitID InstrumentID"
    ),
    # --- option exercise ---
    "CThostFtdcInputExecOrderField": (
        "BrokerID InvestorID ExecOrderRef UserID Volume:i RequestID:i BusinessUnit OffsetFlag "
        "HedgeFlag ActionType PosiDirection ReservePositionFlag CloseFlag ExchangeID "
        "InvestUnitID AccountID CurrencyID ClientID MacAddress InstrumentID IPAddress"
    ),
    "CThostFtdcExecOrderField": (
        "BrokerID InvestorID ExecOrderRef UserID Volume:i RequestID:i BusinessUnit OffsetFlag "
        "HedgeFlag ActionType PosiDirection ReservePositionFlag CloseFlag ExecOrderLocalID "
        "ExchangeID ParticipantID ClientID ExchangeInstID TraderID InstallID:i "
        "OrderSubmitStatus NotifySequence:i TradingDay SettlementID:i ExecOrderSysID "
        "InsertDate InsertTime CancelTime ExecResult ClearingPartID SequenceNo:i FrontID:i "
        "SessionID:i UserProductInfo StatusMsg ActiveUserID BrokerExecOrderSeq:i BranchID "
        "InvestUnitID AccountID CurrencyID MacAddress InstrumentID IPAddress"
    ),
    # --- notices ---
    "CThostFtdcTradingNoticeInfoField": (
        "BrokerID InvestorID SendTime FieldContent SequenceSeries:i SequenceNo:i InvestUnitID"
    ),
    "CThostFtdcBulletinField": (
        "ExchangeID TradingDay BulletinID:i SequenceNo:i NewsType NewsUrgency SendTime Abstract "
        "ComeFrom Content URLLink MarketID"
    ),
    "CThostFtdcQuoteActionField": (
        "BrokerID InvestorID QuoteActionRef:i QuoteRef RequestID:i FrontID:i SessionID:i "
        "ExchangeID QuoteSysID ActionFlag ActionDate ActionTime TraderID InstallID:i "
        "QuoteLocalID ActionLocalID ParticipantID ClientID BusinessUnit OrderActionStatus "
        "UserID StatusMsg BranchID InvestUnitID MacAddress InstrumentID IPAddress"
    ),
}

STRUCTS = {name: make_struct(name, spec) for name, spec in _SPECS.items()}
globals().update(STRUCTS)
