"""CTP constants shared by both bindings and the simulated broker.

Resume types are integers; every code is a one-character text, the same text the
structures carry.
"""

# Topic resume types
THOST_TERT_RESTART = 0
THOST_TERT_RESUME = 1
THOST_TERT_QUICK = 2
THOST_TERT_NONE = 3

_CODES = {
    # direction
    "D_Buy": "0", "D_Sell": "1",
    # offset
    "OF_Open": "0", "OF_Close": "1", "OF_ForceClose": "2", "OF_CloseToday": "3",
    "OF_CloseYesterday": "4", "OF_ForceOff": "5", "OF_LocalForceClose": "6",
    # hedge
    "HF_Speculation": "1", "HF_Arbitrage": "2", "HF_Hedge": "3", "HF_MarketMaker": "5",
    # price type
    "OPT_AnyPrice": "1", "OPT_LimitPrice": "2", "OPT_BestPrice": "3", "OPT_LastPrice": "4",
    "OPT_LastPricePlusOneTicks": "5", "OPT_AskPrice1": "8", "OPT_BidPrice1": "C",
    "OPT_FiveLevelPrice": "G",
    # time condition
    "TC_IOC": "1", "TC_GFS": "2", "TC_GFD": "3", "TC_GTD": "4", "TC_GTC": "5", "TC_GFA": "6",
    # volume condition
    "VC_AV": "1", "VC_MV": "2", "VC_CV": "3",
    # contingent condition
    "CC_Immediately": "1", "CC_Touch": "2", "CC_TouchProfit": "3", "CC_ParkedOrder": "4",
    "CC_LastPriceGreaterThanStopPrice": "5", "CC_LastPriceGreaterEqualStopPrice": "6",
    "CC_LastPriceLesserThanStopPrice": "7", "CC_LastPriceLesserEqualStopPrice": "8",
    # force-close reason
    "FCC_NotForceClose": "0", "FCC_LackDeposit": "1", "FCC_ClientOverPositionLimit": "2",
    "FCC_MemberOverPositionLimit": "3", "FCC_NotMultiple": "4", "FCC_Violation": "5",
    "FCC_Other": "6", "FCC_PersonDeliv": "7",
    # action flag
    "AF_Delete": "0", "AF_Modify": "3",
    # order status
    "OST_AllTraded": "0", "OST_PartTradedQueueing": "1", "OST_PartTradedNotQueueing": "2",
    "OST_NoTradeQueueing": "3", "OST_NoTradeNotQueueing": "4", "OST_Canceled": "5",
    "OST_Unknown": "a", "OST_NotTouched": "b", "OST_Touched": "c",
    # order submit status
    "OSS_InsertSubmitted": "0", "OSS_CancelSubmitted": "1", "OSS_ModifySubmitted": "2",
    "OSS_Accepted": "3", "OSS_InsertRejected": "4", "OSS_CancelRejected": "5",
    "OSS_ModifyRejected": "6",
    # order / comb action status
    "OAS_Submitted": "a", "OAS_Accepted": "b", "OAS_Rejected": "c",
    # comb direction
    "CMDR_Comb": "0", "CMDR_UnComb": "1", "CMDR_DelComb": "2",
    # product class
    "PC_Futures": "1", "PC_Options": "2", "PC_Combination": "3", "PC_Spot": "4", "PC_EFP": "5",
    "PC_SpotOption": "6", "PC_TAS": "7", "PC_MI": "I",
    # options type
    "CP_CallOptions": "1", "CP_PutOptions": "2",
    # position direction / date
    "PD_Net": "1", "PD_Long": "2", "PD_Short": "3",
    "PSD_Today": "1", "PSD_History": "2",
    "PT_Net": "1", "PT_Gross": "2",
    "PDT_UseHistory": "1", "PDT_NoUseHistory": "2",
    # trade type, price source, trade source, role
    "TRDT_SplitCombination": "#", "TRDT_Common": "0", "TRDT_OptionsExecution": "1",
    "TRDT_OTC": "2", "TRDT_EFPDerived": "3", "TRDT_CombinationDerived": "4",
    "TRDT_BlockTrade": "5",
    "PSRC_LastPrice": "0", "PSRC_Buy": "1", "PSRC_Sell": "2", "PSRC_OTC": "3",
    "TSRC_NORMAL": "0", "TSRC_QUERY": "1",
    "ER_Broker": "1", "ER_Host": "2", "ER_Maker": "3",
    "ORDS_Participant": "0", "ORDS_Administrator": "1",
    "ORDT_Normal": "0", "ORDT_DeriveFromQuote": "1", "ORDT_DeriveFromCombination": "2",
    # instrument life phase and margin side
    "IP_NotStart": "0", "IP_Started": "1", "IP_Pause": "2", "IP_Expired": "3",
    "MMSA_NO": "0", "MMSA_YES": "1",
    # combination types
    "COMBT_Future": "0", "COMBT_BUL": "1", "COMBT_BER": "2", "COMBT_STD": "3",
    "COMBT_STG": "4", "COMBT_PRT": "5", "COMBT_CAS": "6", "COMBT_OPL": "7",
    "COMBT_BFO": "8", "COMBT_BLS": "9", "COMBT_BES": "a",
    # broker trading parameters
    "MPT_PreSettlementPrice": "1", "MPT_SettlementPrice": "2", "MPT_AveragePrice": "3",
    "MPT_OpenPrice": "4",
    "AG_All": "1", "AG_OnlyLost": "2", "AG_OnlyGain": "3", "AG_None": "4",
    "ICP_Include": "0", "ICP_NotInclude": "2",
    "ORPT_PreSettlementPrice": "1", "ORPT_OpenPrice": "4", "ORPT_MaxPreSettlementPrice": "5",
    "IR_All": "1", "IR_Group": "2", "IR_Single": "3",
    # classified instrument query
    "INS_ALL": "0", "INS_FUTURE": "1", "INS_OPTION": "2", "INS_COMB": "3",
    "TD_ALL": "0", "TD_TRADE": "1", "TD_UNTRADE": "2",
    # application type
    "APP_TYPE_Investor": "1", "APP_TYPE_InvestorRelay": "2", "APP_TYPE_OperatorRelay": "3",
    # instrument trading status
    "IS_BeforeTrading": "0", "IS_NoTrading": "1", "IS_Continous": "2", "IS_AuctionOrdering": "3",
    "IS_AuctionBalance": "4", "IS_AuctionMatch": "5", "IS_Closed": "6",
}

CONSTANTS = {"THOST_TERT_RESTART": THOST_TERT_RESTART, "THOST_TERT_RESUME": THOST_TERT_RESUME,
             "THOST_TERT_QUICK": THOST_TERT_QUICK, "THOST_TERT_NONE": THOST_TERT_NONE}
CONSTANTS.update({"THOST_FTDC_" + name: code for name, code in _CODES.items()})
globals().update(CONSTANTS)
