"""Combination actions: combining two held legs into a combination position, and splitting it."""

import copy

from . import errors
from .books import detail_key
from .delivery import S
from .errors import rsp_info
from .market import combination_legs
from .scenario import full


class CombActionEngine:
    def __init__(self, books):
        self.books = books
        self._seq = 0

    def action(self, conn, fields, request_id, out):
        b = self.books
        f = full("CThostFtdcInputCombActionField", fields)
        ins = b.instruments.get(f["InstrumentID"])
        legs = combination_legs(f["InstrumentID"])
        error = None
        if ins is None or ins["ProductClass"] != "3" or legs is None:
            error = errors.INSTRUMENT_NOT_FOUND
        elif (f["Volume"] <= 0 or f["Direction"] not in ("0", "1") or f["CombDirection"] not in ("0", "1")
              or f["HedgeFlag"] not in ("1", "2", "3", "5")):
            error = errors.BAD_FIELD
        elif f["ExchangeID"] and f["ExchangeID"] != ins["ExchangeID"]:
            error = errors.INSTRUMENT_NOT_FOUND
        if error is not None:
            out.answer("OnRspCombActionInsert", S("CThostFtdcInputCombActionField", f), rsp_info(error),
                       request_id, True)
            return
        self._seq += 1
        rec = dict(f)
        rec.update({
            "ExchangeID": ins["ExchangeID"], "FrontID": conn.front_id, "SessionID": conn.session_id,
            "UserID": f["UserID"] or (conn.user_id or ""), "ActionLocalID": str(self._seq).rjust(12),
            "ParticipantID": b.broker_id, "ClientID": b.investor_id, "ExchangeInstID": ins["ExchangeInstID"],
            "TradingDay": b.day, "SettlementID": 1, "SequenceNo": self._seq, "NotifySequence": 1,
            "UserProductInfo": conn.product_info,
        })
        if f["CombDirection"] == "0":
            ok, text, comb_trade_id = self._combine(f, legs, ins["ExchangeID"])
        else:
            ok, text, comb_trade_id = self._uncombine(f, legs)
        rec["ActionStatus"] = "b" if ok else "c"
        rec["StatusMsg"] = text
        rec["ComTradeID"] = comb_trade_id
        out.private("OnRtnCombAction", S("CThostFtdcCombActionField", full("CThostFtdcCombActionField", rec)),
                    instrument=f["InstrumentID"])

    # --- combine -----------------------------------------------------------
    def _combine(self, f, legs, exchange_id):
        b = self.books
        volume = f["Volume"]
        leg_dirs = (f["Direction"], "1" if f["Direction"] == "0" else "0")
        sources = [b.plain_details(leg, d) for leg, d in zip(legs, leg_dirs)]
        for leg, d, found in zip(legs, leg_dirs, sources):
            if sum(x["Volume"] for x in found) - self._held_for_close(leg, d) < volume:
                return False, "可组合持仓不足", ""
        records = []
        for leg_id, found in enumerate(sources):
            left = volume
            for d in found:
                if left <= 0:
                    break
                take = min(left, d["Volume"])
                records.append((leg_id, self._move(d, take, "4", f["InstrumentID"]), take))
                left -= take
        comb_trade_id, _ = b.add_combination(f["InstrumentID"], records, exchange_id, f["HedgeFlag"])
        return True, "组合成功", comb_trade_id

    def _held_for_close(self, instrument_id, detail_direction):
        close_dir = "1" if detail_direction == "0" else "0"
        return sum(o.fields["VolumeTotal"] for o in self.books.active_orders()
                   if not o.is_open and o.fields["InstrumentID"] == instrument_id
                   and o.fields["Direction"] == close_dir)

    def _move(self, d, volume, trade_type, comb_id):
        """Move `volume` lots of detail `d` to its twin of `trade_type` ("4" combined, "0" plain)."""
        b = self.books
        share = volume / d["Volume"]
        moved = {f: d[f] * share for f in ("PositionProfitByDate", "PositionProfitByTrade",
                                           "CloseProfitByDate", "CloseProfitByTrade")}
        for f in ("Margin", "ExchMargin", *moved):
            d[f] -= d[f] * share
        d["Volume"] -= volume
        d["TimeFirstVolume"] = min(d["TimeFirstVolume"], d["Volume"])
        twin_values = dict(d, TradeType=trade_type)
        key = detail_key(twin_values)
        twin = b.details.get(key)
        if trade_type == "4":
            margin, exch = 0.0, 0.0
        else:
            margin, exch = b.rates.margin(d["InstrumentID"], d["Direction"], d["OpenPrice"], volume)
        if twin is None:
            twin = copy.deepcopy(d)
            twin.update({"TradeType": trade_type, "Volume": 0, "Margin": 0.0, "ExchMargin": 0.0,
                         "TimeFirstVolume": 0, "CloseVolume": 0, "CloseAmount": 0.0,
                         "CombInstrumentID": comb_id if trade_type == "4" else "",
                         "PositionProfitByDate": 0.0, "PositionProfitByTrade": 0.0,
                         "CloseProfitByDate": 0.0, "CloseProfitByTrade": 0.0})
            b.details[key] = twin
        twin["Volume"] += volume
        twin["Margin"] += margin
        twin["ExchMargin"] += exch
        for f, v in moved.items():
            twin[f] += v
        return twin

    # --- uncombine ---------------------------------------------------------
    def _uncombine(self, f, legs):
        b = self.books
        volume = f["Volume"]
        leg1 = b.combination_records(f["InstrumentID"], f["Direction"])
        if sum(c["TotalAmt"] for c in leg1) < volume:
            return False, "组合持仓不足", ""
        left = volume
        touched = []
        for c in leg1:
            if left <= 0:
                break
            take = min(left, c["TotalAmt"])
            for leg_id in (0, 1):
                need = take
                for r in b.combination_trade(c["ComTradeID"]):
                    if r["LegID"] != leg_id or r["TotalAmt"] <= 0 or need <= 0:
                        continue
                    t = min(need, r["TotalAmt"])
                    ld = b.leg_detail(r)
                    if ld is not None and ld["Volume"] > 0:
                        self._move(ld, min(t, ld["Volume"]), "0", "")
                    share = t / r["TotalAmt"]
                    r["Margin"] -= r["Margin"] * share
                    r["ExchMargin"] -= r["ExchMargin"] * share
                    r["TotalAmt"] -= t
                    need -= t
            touched.append(c["ComTradeID"])
            left -= take
        return True, "拆分成功", touched[0] if touched else ""
