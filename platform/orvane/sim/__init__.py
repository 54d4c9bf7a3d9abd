"""The simulated CTP broker: a trade front and a market-data front on loopback TCP.

    from orvane.sim import SimBroker, SAMPLE_SCENARIO
    broker = SimBroker(SAMPLE_SCENARIO).start()   # ports chosen by the system
    broker.trade_front, broker.md_front           # "tcp://127.0.0.1:PORT"
    broker.push_quote({"InstrumentID": "rb2705", "LastPrice": 3501.0, ...})
    walk = broker.walk(2, seed=1)                 # a moving market: 2 quotes a second per instrument
    broker.disconnect(reason=4097)                # clients reconnect by themselves
    broker.stop()

`python -m orvane.sim [SCENARIO.json] [--host H] [--trade-port N] [--md-port N]
[--walk-rate QUOTES_PER_S] [--seed N]` runs it as a process and prints "trade_front ADDRESS" and
"md_front ADDRESS" (`--help` explains the options). Without `--walk-rate` its prices never move:
a subscriber gets the scenario's quote of each instrument and nothing more. A scenario that does not load or a port in use is one line on standard error
and exit code 2.

Loading checks the scenario's value types (a fault, a record field, a top-level key) and
refuses a wrong one with a ScenarioError naming it.

Scenario (a JSON object; every key may be absent)
--------------------------------------------------
broker_id            broker id the fronts accept (default "9999")
trading_day          YYYYMMDD (default: today)
front_id             FrontID of the sessions (default 1); SessionIDs count up from 1001
users                [{user_id, password, app_id, auth_code}]; authentication checks AppID and
                     AuthCode when the user has them, login checks the password. With no users
                     every user id and password is accepted. Every user trades the one account.
front_info           {FTDPkgFreq, QryFreq} returned by GetFrontInfo (default 7 and 2)
account              trading-account fields; AccountID is the investor id (default: the first
                     user). PreBalance, Deposit, Withdraw, Commission, CloseProfit, CashIn,
                     FrozenCash, DeliveryMargin are the starting figures; margins, frozen funds,
                     position profit, option value, Balance and Available are always computed.
instruments          instrument fields by CTP name (missing ones get defaults); a combination
                     has ProductClass "3" and an id "TYPE LEG1&LEG2"
positions            position summaries; the broker derives them from the details and merges a
                     listed record with the same instrument, direction, date and hedge flag
position_details     the 29 position-detail fields (Margin/ExchMargin computed when absent)
combine_details      the 21 combination-detail fields; the legs' details have TradeType "4"
orders, trades       orders and trades of the day (an active order rests and may fill)
margin_rates, commission_rates, option_trade_costs, option_comm_rates
                     maps from instrument id or product id to the answer's fields; a rate
                     query without an instrument is answered for the held instruments
broker_trading_params  fields of the broker trading parameters answer
comb_legs            combination-leg records; derived from the combination instruments when absent
quotes               depth quotes; the last one per instrument is the snapshot and starting book
settlement_info      text of the settlement statement
faults               {fault name: value}, as below

Faults (in the scenario's `faults`, or `broker.set_fault(name, value)` / `clear_fault(name)`)
---------------------------------------------------------------------------------------------
refuse_authenticate  true or {ErrorID, ErrorMsg}: every authentication gets that error
refuse_login         true or {ErrorID, ErrorMsg[, front: "td"|"md"]}: logins get that error
error_answers        {request name: true or {ErrorID, ErrorMsg[, times]}}: that request is answered
                     with the error (a none structure, or the echoed input for order-side requests);
                     `times` limits how often, for the whole broker
empty_answers        [request names] or {request name: true or times}: answered with one empty
                     answer (none structure, is-last); ReqUserLogin applies to both fronts
send_codes           {request name: code or {code, times}}: the binding's call returns that code
                     (-1, -2, -3) and sends nothing; `times` limits how often, per API object
delays               {request name or "*": seconds}: the answers and returns a request causes
                     are sent that much later (or at once by `broker.deliver_delayed()`)
never_connect        ["td"] / ["md"] / true: that front accepts TCP connections but never
                     greets the client, so OnFrontConnected never comes (a connection made
                     meanwhile stays silent until it is dropped, e.g. by `disconnect()`)
drop_after_requests  {count, reason=4097[, front][, request]}: the connection that sends the
                     count-th request from now (of that name, when `request` is given) is dropped
                     with that reason (once); that request is recorded but never handled

Matching
--------
A limit order crosses the opposite levels of the current quote up to its price, a market order
takes any level; each level consumed is one trade at that level's price and lowers the level's
volume until the next pushed quote. FAK/FOK (IOC with any/complete volume) cancel what does not
fill at once; a GFD order rests and is matched again on every pushed quote of its instrument.
Spread orders ("SP a2705&a2709") trade both legs at their best prices (TradeType "4").

Moving market
-------------
`broker.walk(rate, seed=0, instruments=None)` (the command's `--walk-rate`, `--seed`) moves every
instrument with a scenario quote (combinations excepted), or the given ones, `rate` times a second:
each step moves the last price one tick up, one down or not at all, on the tick grid and inside the
day's price limits, adds traded volume, and rebuilds the five-level book around the price (the side
the trade took at the last price, the other a tick away; at a limit only that limit's side), then
pushes the quote and matches resting orders against it. An instrument's path depends only on the
seed and its starting quote; it walks in one walk at a time. `walk.stop()` or `broker.stop()` ends
the walk; `MarketWalk(...).steps(n)` (orvane.sim.walk) makes the same path without a broker.

Holding returns
---------------
    with broker.hold_returns("rb2705") as held:   # or hold_returns() for every order
        api.ReqOrderInsert(order, 7)
        held.wait(4)                              # OnRtnOrder x3 and OnRtnTrade caught
        held.names                                # their callback names, in arrival order
        held.release([3, 0, 1, 2])                # send in this order; unnamed ones are dropped
Leaving the block releases anything still held, in arrival order.

The bindings retry a lost front every `orvane.libs._ctp_session.RECONNECT_INTERVAL` seconds
(1.0; tests may lower it) and give up on a front that accepted the connection but sent no
greeting after `HANDSHAKE_TIMEOUT` (30.0) seconds.

Inspection: `broker.requests` (RequestRecord: name, fields, request_id, conn_id, front, user_id,
time), `requests_named`, `wait_for_request`, `clear_requests`, `account()`, `positions()`,
`position_details()`, `combine_details()`, `orders()`, `trades()`, `quote(id)`, `sessions()`.
`front_down()` / `front_up()` stop and resume listening, so reconnection attempts fail meanwhile.
`notify(callback, struct_name, fields, rsp_info=None)` sends an unasked return (a trading notice, a
bulletin, an instrument status change, a combination action) to every logged-in trade session; with
`rsp_info` ({ErrorID, ErrorMsg}) an error return such as OnErrRtnCombActionInsert, whose second
argument is the CThostFtdcRspInfoField.
"""

import os

from .broker import SimBroker
from .request_log import RequestRecord
from .scenario import ScenarioError

SAMPLE_SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_scenario.json")

__all__ = ["SimBroker", "SAMPLE_SCENARIO", "RequestRecord", "ScenarioError"]
