"""The snapshot writer: SaveTriggers on _save_data_queue rewrite the CSV
snapshots of the books in the log directory, and the frames beside them."""

import os
import time

import polars as pl
import pytest

from session_probes import log_text
from trader_sessions import STOP, new_session, stop_workers


@pytest.fixture
def api(silent_front, tmp_path):
    session = new_session(silent_front.address, tmp_path)
    yield session
    stop_workers(session)
    session.Release()


def run_triggers(api, *triggers):
    """Posts the triggers and the StopSentinel and waits for the writer, which
    handles them in order."""
    for trigger in triggers:
        api._save_data_queue.put_nowait(trigger)
    api._save_data_queue.put_nowait(STOP)
    api.savedata.join(10)
    assert not api.savedata.is_alive()


def path(api, name):
    return os.path.join(api._logfile, name)


def read(api, name):
    with open(path(api, name), encoding="utf-8", newline="") as f:
        return f.read()


def trade(trade_key, trade_id, date, time, instrument="rb2705", direction="0", **extra):
    record = {"ExchangeID": "SHFE", "InstrumentID": instrument, "Direction": direction, "TradeID": trade_id,
              "TradeDate": date, "TradeTime": time, "Volume": 1, "Price": 3500.0, "trade_id": trade_key}
    record.update(extra)
    return record


def detail(open_date, trade_id, direction="0", **extra):
    record = {"InstrumentID": "rb2705", "OpenDate": open_date, "TradeID": trade_id, "Direction": direction,
              "Volume": 1}
    record.update(extra)
    return record


def test_order_trigger_writes_the_union_of_keys_without_trades_list(api):
    api._OrderDict["1_1_1"] = {"order_id": "1_1_1", "LimitPrice": 3500.0, "VolumeTraded": 5, "OrderMemo": "a,b",
                               "trades_list": [{"TradeID": "x"}]}
    api._OrderDict["1_1_2"] = {"order_id": "1_1_2", "LimitPrice": 3501, "OrderMemo": 'say "hi"', "OrderSysID": "  12",
                               "StatusMsg": "全部成交", "IsSwapOrder": False, "Note": ""}
    run_triggers(api, "order")
    assert read(api, "order.csv") == (
        "order_id,LimitPrice,VolumeTraded,OrderMemo,OrderSysID,StatusMsg,IsSwapOrder,Note\n"
        '1_1_1,3500.0,5,"a,b",,,,\n'
        '1_1_2,3501.0,,"say ""hi""",  12,全部成交,false,\n')
    assert "trades_list" in api._OrderData.columns
    assert api._OrderData.height == 2
    assert not [n for n in os.listdir(api._logfile) if n.endswith(".tmp")]


def test_trade_trigger_keeps_the_latest_of_each_trade_sorted_by_time(api):
    api._TradeDict["k1"] = trade("k1", "  7", "20251024", "22:31:49", Price=1.0)
    api._TradeDict["k2"] = trade("k2", "  8", "20251024", "09:00:01")
    api._TradeDict["k3"] = trade("k3", "  7", "20251024", "22:31:49", Price=2.0)  # same trade, later in the book
    run_triggers(api, "trade")
    rows = pl.read_csv(path(api, "trade.csv"), infer_schema=False).rows(named=True)
    assert [(r["trade_id"], r["Price"]) for r in rows] == [("k2", "3500.0"), ("k3", "2.0")]
    assert api._TradeData["trade_id"].to_list() == ["k2", "k3"]
    assert not os.path.exists(path(api, "positiondetailtrade.csv"))  # empty book: no file


def test_trade_trigger_writes_detail_files_in_numeric_key_order(api):
    api._PositionDetailDict["a"] = detail("20251010", "   102")
    api._PositionDetailDict["b"] = detail("20251010", "    12", TradeID_num=99, datetime="kept")
    api._PositionDetailDict["c"] = detail("20251009", "   500", direction="1")
    api._PositionCombineDetailDict["x"] = {"OpenDate": "20251010", "TradeID": " 5", "ComTradeID": " 30",
                                           "Direction": "0", "LegID": 0}
    api._PositionCombineDetailDict["y"] = {"OpenDate": "20251010", "TradeID": " 5", "ComTradeID": " 4",
                                           "Direction": "1", "LegID": 1}
    api._PositionCombineDetailDict["z"] = {"OpenDate": "20251010", "TradeID": " 3", "ComTradeID": " 90",
                                           "Direction": "0", "LegID": 0}
    run_triggers(api, "trade")
    details = pl.read_csv(path(api, "positiondetailtrade.csv"), infer_schema=False)
    assert details["TradeID"].to_list() == ["   500", "    12", "   102"]
    assert details.columns == ["InstrumentID", "OpenDate", "TradeID", "Direction", "Volume", "TradeID_num", "datetime"]
    assert details["TradeID_num"].to_list() == [None, "99", None]
    assert api._PositionDetailData["TradeID"].to_list() == ["   500", "    12", "   102"]
    combined = pl.read_csv(path(api, "positioncombinetrade.csv"), infer_schema=False)
    assert combined["ComTradeID"].to_list() == [" 90", " 4", " 30"]
    assert api._PositionCombineDetailData.height == 3
    assert not os.path.exists(path(api, "trade.csv"))


def test_a_sort_key_that_is_no_number_sorts_as_text(api):
    api._PositionDetailDict["a"] = detail("20251010", " B2")
    api._PositionDetailDict["b"] = detail("20251010", " A9")
    run_triggers(api, "trade")
    assert pl.read_csv(path(api, "positiondetailtrade.csv"), infer_schema=False)["TradeID"].to_list() == [" A9", " B2"]


def test_mixed_numbers_are_written_as_floats(api):
    api._OrderDict["1"] = {"order_id": "1", "Price": 5}
    api._OrderDict["2"] = {"order_id": "2", "Price": 5.25}
    run_triggers(api, "order")
    assert read(api, "order.csv") == "order_id,Price\n1,5.0\n2,5.25\n"


def test_empty_books_and_unknown_items_leave_files_alone(api):
    os.makedirs(api._logfile, exist_ok=True)
    with open(path(api, "order.csv"), "w") as f:
        f.write("earlier\n")
    run_triggers(api, "order", "trade", "positions", 7)
    assert read(api, "order.csv") == "earlier\n"
    assert sorted(n for n in os.listdir(api._logfile) if n.endswith(".csv")) == ["order.csv"]


def test_an_unwritable_file_is_logged_and_the_writer_goes_on(api):
    os.makedirs(path(api, "trade.csv"))  # a directory where the file belongs: it cannot be replaced
    api._TradeDict["k"] = trade("k", "1", "20251024", "09:00:00")
    api._PositionDetailDict["a"] = detail("20251010", "1")
    api._OrderDict["1"] = {"order_id": "1"}
    run_triggers(api, "trade", "order")
    assert os.path.isdir(path(api, "trade.csv"))
    assert os.path.exists(path(api, "positiondetailtrade.csv"))
    assert read(api, "order.csv") == "order_id\n1\n"
    log = log_text(api)
    assert log.count("快照文件写入失败") == 1
    assert api._logfile + "/trade.csv," in log and "IsADirectoryError" in log
    assert not [n for n in os.listdir(api._logfile) if n.endswith(".tmp")]
    assert api._exception_queue.empty()


def test_a_trade_time_that_cannot_be_read_is_logged(api):
    api._TradeDict["k"] = trade("k", "1", "2025-10-24", "09:00:00")
    api._PositionDetailDict["a"] = detail("20251010", "1")
    run_triggers(api, "trade")
    assert not os.path.exists(path(api, "trade.csv"))
    assert os.path.exists(path(api, "positiondetailtrade.csv"))
    assert "trade.csv" in log_text(api)


def frame_library_csv(records, dropped=None):
    """order.csv as the frame library writes the book's frame: the union of the
    keys in order of first appearance, each column typed from every record, an
    empty text written as a null."""
    names = []
    for record in records:
        names += [k for k in record if k not in names]
    frame = pl.DataFrame([pl.Series(n, [r.get(n) for r in records], strict=False) for n in names])
    if dropped in frame.columns:
        frame = frame.drop(dropped)
    frame = frame.with_columns(pl.col(pl.String).replace("", None))
    return frame.write_csv(None, include_header=True, line_terminator="\n")


def random_floats(count, seed):
    import random
    import struct
    rng = random.Random(seed)
    values = []
    while len(values) < count:
        value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if value == value:
            values.append(value)
    return values + [rng.uniform(-1e6, 1e6) for _ in range(count)] + [round(rng.uniform(0, 9999), 2)
                                                                        for _ in range(count)]


FLOATS = [0.0, -0.0, 1.0, 3500.0, 0.1, 1e15, 9999999999999998.0, 1e16, 1.25e16, 1e-4, 1e-5, 2.5e-5, 1e-6, 5e-324,
          1.7976931348623157e308, -2.5e-7, float("nan"), float("inf"), float("-inf")] + random_floats(300, 7)


@pytest.mark.parametrize("column", [
    FLOATS,
    [1, -7, 2**63 - 1, -2**63, 0, None],
    [1, 2.5, None, -3, 1e20],  # integers among floats: floats throughout
    [True, False, None],
    ["plain", "a,b", 'say "hi"', "two\nlines", "cr\rhere", "", "  12", "\t", "中文", None],
    [None, None],
    ["text", 5],  # kinds the frame library mixes its own way
    [True, 1],
    [2**64, 1],
    [[1], "nested"],
], ids=["floats", "ints", "mixed-numbers", "bools", "texts", "nulls", "text-int", "bool-int", "huge-int", "nested"])
def test_order_file_is_the_frame_librarys_csv(api, column):
    records = [{"order_id": str(i), "value": v, "trades_list": [i]} for i, v in enumerate(column)]
    records[0]["only_first"] = 1.5
    del records[-1]["value"]  # a record that lacks the key
    for record in records:
        api._OrderDict[record["order_id"]] = record
    run_triggers(api, "order")
    try:
        expected = frame_library_csv(records, dropped="trades_list")
    except pl.exceptions.ComputeError:  # nested data: no file, one line
        assert not os.path.exists(path(api, "order.csv"))
        assert log_text(api).count("快照文件写入失败") == 1
        return
    assert read(api, "order.csv") == expected
    assert api._OrderData.columns == ["order_id", "value", "trades_list", "only_first"]
    assert api._OrderData.height == len(records)


def test_a_burst_of_triggers_leaves_what_one_write_per_trigger_would(api):
    """Triggers that wait together are written once, from the books as they
    stand: the files equal those of the last of one write per trigger."""
    with api.data_lock:  # the writer waits here while the burst is posted
        for n in range(200):
            api._OrderDict[f"o{n}"] = {"order_id": f"o{n}", "OrderStatus": "a", "LimitPrice": 3500.0 + n}
            api._save_data_queue.put_nowait("order")
            api._TradeDict[f"t{n}"] = trade(f"t{n}", f"{n:>8}", "20251024", f"09:{n // 60:02}:{n % 60:02}")
            api._save_data_queue.put_nowait("trade")
        for n in range(0, 200, 3):
            api._OrderDict[f"o{n}"]["OrderStatus"] = "0"
        api._save_data_queue.put_nowait("order")
    run_triggers(api)
    orders = list(api._OrderDict.values())
    assert read(api, "order.csv") == frame_library_csv(orders)
    trades = pl.DataFrame(list(api._TradeDict.values())).sort(["TradeDate", "TradeTime"], maintain_order=True)
    assert read(api, "trade.csv") == trades.write_csv(None, line_terminator="\n")
    # The frames are those of the books as they stand.
    assert api._OrderData["OrderStatus"].to_list() == [o["OrderStatus"] for o in orders]


def wait_for_order_file(api, expected):
    """Waits for the writer to leave order.csv as `expected` (the first write of a large book)."""
    deadline = time.monotonic() + 20
    while not (os.path.exists(path(api, "order.csv")) and read(api, "order.csv") == expected):
        assert time.monotonic() < deadline, "the first write did not come"
        time.sleep(0.05)


def test_records_changed_after_the_writer_read_ahead_reach_the_file(api):
    """The writer reads a large book ahead of data_lock; what changes while it
    waits for the lock (records changed in place, removed, moved to the end,
    added) is what the file shows."""
    book = api._OrderDict
    for n in range(3000):
        book[f"o{n}"] = {"order_id": f"o{n}", "OrderStatus": "3", "LimitPrice": 3500.0 + n % 50, "VolumeTraded": 0}
    api._save_data_queue.put_nowait("order")
    wait_for_order_file(api, frame_library_csv(list(book.values())))
    with api.data_lock:
        for n in range(0, 3000, 7):  # read ahead again by the next write
            book[f"o{n}"]["OrderStatus"] = "5"
        api._save_data_queue.put_nowait("order")
        time.sleep(0.5)  # the writer reads ahead meanwhile, then waits for the lock
        for n in range(0, 3000, 14):  # changed again after the read-ahead
            book[f"o{n}"]["VolumeTraded"] = 1
        book["o5"]["OrderStatus"] = "0"
        del book["o10"]
        book["o20"] = book.pop("o20")  # moved to the end
        book["new"] = {"order_id": "new", "OrderStatus": "a", "LimitPrice": 3600.0}
    run_triggers(api)
    assert read(api, "order.csv") == frame_library_csv(list(book.values()))


def test_a_book_read_ahead_while_the_writer_idles_is_written_as_it_stands(api):
    """A book that grows with no trigger (a login's reload) is read ahead while
    the writer waits; the records changed, removed or added after that are
    what the first write shows. (The writer reads ahead once the session is
    logged in: during the login the reload has the GIL to itself.)"""
    api._is_login = True
    book = api._OrderDict
    for n in range(2000):
        book[f"o{n}"] = {"order_id": f"o{n}", "OrderStatus": "5", "LimitPrice": 3500.0 + n % 50, "VolumeTraded": 0}
    time.sleep(1.0)  # several idle waits of the writer
    assert not os.path.exists(path(api, "order.csv"))  # reading ahead writes nothing
    for n in range(0, 2000, 9):
        book[f"o{n}"]["VolumeTraded"] = 1
    del book["o3"]
    book["new"] = {"order_id": "new", "OrderStatus": "a", "LimitPrice": 3600.0, "OrderMemo": "late"}
    run_triggers(api, "order")
    assert read(api, "order.csv") == frame_library_csv(list(book.values()))


def test_records_of_several_shapes_are_written_as_the_frame_library_writes_them(api):
    """Records of one book with other keys, key orders and kinds of value, then
    changed in place, replaced and added between two writes: each file is the
    frame library's csv of the book as it stands."""
    book = api._OrderDict
    for n in range(300):
        if n % 3 == 1:  # another key order, an int price and a key of its own
            record = {"LimitPrice": 3501, "order_id": f"o{n}", "OrderStatus": "3", "OrderMemo": "m"}
        else:
            record = {"order_id": f"o{n}", "OrderStatus": "3", "LimitPrice": 3500.0, "VolumeTraded": 0}
        if n % 50 == 49:
            record["VolumeTraded"] = None
        book[f"o{n}"] = record
    api._save_data_queue.put_nowait("order")
    wait_for_order_file(api, frame_library_csv(list(book.values())))
    with api.data_lock:
        for n in range(0, 300, 4):
            book[f"o{n}"]["trade_price"] = 3500.5  # a column that first comes in a changed record
        book["o1"]["LimitPrice"] = 3501.5  # an int column turns float
        book["o4"]["OrderMemo"] = None  # a kind that no other record has in that column
        book["o2"] = {"order_id": "o2", "OrderSysID": "  77"}  # replaced by a record of a new shape
        book["new"] = {"OrderSysID": "  78", "order_id": "new"}
    run_triggers(api, "order")
    assert read(api, "order.csv") == frame_library_csv(list(book.values()))


def count_rewrites(file_path, stopped, seen):
    """Appends to `seen` each inode order.csv takes, until `stopped`: a rewrite
    renames a new file into place (whose inode may be the one freed by the
    rewrite before)."""
    while not stopped.is_set():
        try:
            inode = os.stat(file_path).st_ino
        except FileNotFoundError:
            inode = None
        if inode is not None and (not seen or seen[-1] != inode):
            seen.append(inode)
        time.sleep(0.001)


def test_a_stream_of_triggers_is_written_some_twice_a_second_and_whole_at_the_end(api):
    """Orders that flow one after another do not have the files rewritten once
    per return: the writer rests between writes, and the files still end as
    the books stand."""
    import threading
    book = api._OrderDict
    for n in range(300):
        book[f"o{n}"] = {"order_id": f"o{n}", "OrderStatus": "5", "LimitPrice": 3500.0 + n % 50, "OrderMemo": "x"}
    stopped, seen = threading.Event(), []
    watcher = threading.Thread(target=count_rewrites, args=(path(api, "order.csv"), stopped, seen))
    watcher.start()
    started = time.monotonic()
    for n in range(300):
        with api.data_lock:
            book[f"new{n}"] = {"order_id": f"new{n}", "OrderStatus": "0", "LimitPrice": 3600.0, "OrderMemo": "y"}
            book[f"o{n}"]["OrderStatus"] = "0"
        api._save_data_queue.put_nowait("order")
        time.sleep(0.005)
    elapsed = time.monotonic() - started
    run_triggers(api)
    stopped.set()
    watcher.join()
    assert 2 <= len(seen) <= elapsed / 0.5 + 3
    assert read(api, "order.csv") == frame_library_csv(list(book.values()), "trades_list")


def test_release_during_the_writers_rest_writes_the_books_as_they_stand(silent_front, tmp_path):
    """What changed while the writer rests is in the file once the session is
    released; a file of a busy day's book (written in slices) is whole."""
    session = new_session(silent_front.address, tmp_path)
    try:
        book = session._OrderDict
        for n in range(20000):
            book[f"o{n}"] = {"order_id": f"o{n}", "OrderStatus": "3", "LimitPrice": 3500.0, "OrderMemo": f"m{n}"}
        session._save_data_queue.put_nowait("order")
        wait_for_order_file(session, frame_library_csv(list(book.values())))
        with session.data_lock:  # while the writer rests after that write
            book["o7"]["OrderStatus"] = "0"
            book["late"] = {"order_id": "late", "OrderStatus": "a", "LimitPrice": 3501.0}
            session._save_data_queue.put_nowait("order")
    finally:
        session.Release()
    assert not session.savedata.is_alive()
    assert read(session, "order.csv") == frame_library_csv(list(book.values()))


def test_a_large_file_rests_longer_while_the_trade_files_are_still_written(api):
    """A rewrite of a busy day's order file is followed by a rest that grows
    with the file, so its rewrites take a bounded share of the processor and
    the disk; the trade files do not wait for it, and the order file is
    rewritten when its rest is over."""
    book = api._OrderDict
    for n in range(60000):
        book[f"o{n}"] = {"order_id": f"o{n}", "OrderStatus": "5", "LimitPrice": 3500.0, "OrderMemo": f"memo{n}"}
    api._save_data_queue.put_nowait("order")
    first = frame_library_csv(list(book.values()))
    wait_for_order_file(api, first)
    written = time.monotonic()
    with api.data_lock:
        book["o7"]["OrderStatus"] = "0"
        api._TradeDict["t1"] = trade("t1", "  1", "20261215", "09:00:01")
    api._save_data_queue.put_nowait("order")
    api._save_data_queue.put_nowait("trade")
    deadline = time.monotonic() + 20
    while not os.path.exists(path(api, "trade.csv")):
        assert time.monotonic() < deadline, "the trade file was not written"
        time.sleep(0.01)
    assert read(api, "order.csv") == first
    wait_for_order_file(api, frame_library_csv(list(book.values())))
    # Three megabytes rest some three quarters of a second from the write's start.
    assert time.monotonic() - written >= 0.25


def wait_for_file(api, name, expected):
    deadline = time.monotonic() + 20
    while not (os.path.exists(path(api, name)) and read(api, name) == expected):
        assert time.monotonic() < deadline, f"{name} was not written as expected"
        time.sleep(0.05)


def test_sorted_files_rewritten_after_rows_moved_in_their_order(api):
    """The lines of the sorted files kept from one write to the next follow the
    rows: a trade that sorts first, a detail that sorts between others, a
    record changed in place and one removed move every line behind them, and
    each file is still the frame library's csv of the book as it stands."""
    trades, details = api._TradeDict, api._PositionDetailDict

    def expected_trades():
        frame = pl.DataFrame(list(trades.values()))
        return frame.sort(["TradeDate", "TradeTime"], maintain_order=True).write_csv(None, line_terminator="\n")

    def expected_details():
        frame = pl.DataFrame(list(details.values()))
        keys = [pl.col("OpenDate").cast(pl.Int64)] + [pl.col(k).str.replace_all(" ", "").cast(pl.Int64)
                                                      for k in ("TradeID", "Direction")]
        return frame.sort(keys, maintain_order=True).write_csv(None, line_terminator="\n")

    with api.data_lock:
        for n in range(200):
            trades[f"t{n}"] = trade(f"t{n}", f"{n:>8}", "20251024", f"10:{n // 60:02}:{n % 60:02}")
            details[f"d{n}"] = detail("20251010", f"{2 * n:>8}")
    api._save_data_queue.put_nowait("trade")
    wait_for_file(api, "trade.csv", expected_trades())
    wait_for_file(api, "positiondetailtrade.csv", expected_details())
    with api.data_lock:
        trades["early"] = trade("early", "  9999", "20251024", "09:00:00")
        trades["t150"]["Price"] = 3600.0
        del trades["t3"]
        details["between"] = detail("20251010", f"{101:>8}")
        details["d120"]["Volume"] = 2
        del details["d7"]
    run_triggers(api, "trade")
    assert read(api, "trade.csv") == expected_trades()
    assert read(api, "positiondetailtrade.csv") == expected_details()


def test_a_file_whose_book_did_not_change_is_left_as_it_is_until_it_is_touched(api):
    """A "trade" trigger after a fill rewrites the trade file; the combination file, whose book did not
    change, keeps the file it had, until something else changes that file on disk."""
    combined = {"OpenDate": "20251010", "TradeID": " 5", "ComTradeID": " 30", "Direction": "0", "LegID": 0}
    api._PositionCombineDetailDict["x"] = combined
    api._TradeDict["t1"] = trade("t1", "  1", "20251024", "09:00:01")
    api._save_data_queue.put_nowait("trade")
    first_trades = read_eventually(api, "trade.csv")
    expected_combined = read_eventually(api, "positioncombinetrade.csv")
    before = os.stat(path(api, "positioncombinetrade.csv"))
    with api.data_lock:
        api._TradeDict["t2"] = trade("t2", "  2", "20251024", "09:00:02")
    api._save_data_queue.put_nowait("trade")
    wait_until_changed(api, "trade.csv", first_trades)
    time.sleep(0.2)  # the rest of the group's write, the combination file last
    after = os.stat(path(api, "positioncombinetrade.csv"))
    if os.environ.get("FXLINK_CPYTHON_PUBLIC") != "1":  # without dicts' version tags every record is read again
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    with open(path(api, "positioncombinetrade.csv"), "w", encoding="utf-8") as f:
        f.write("changed by hand\n")
    run_triggers(api, "trade")
    assert read(api, "positioncombinetrade.csv") == expected_combined


def read_eventually(api, name):
    deadline = time.monotonic() + 20
    while not os.path.exists(path(api, name)):
        assert time.monotonic() < deadline, f"{name} was not written"
        time.sleep(0.02)
    return read(api, name)


def wait_until_changed(api, name, old):
    deadline = time.monotonic() + 20
    while read(api, name) == old:
        assert time.monotonic() < deadline, f"{name} was not rewritten"
        time.sleep(0.02)


def test_columns_that_later_records_add_extend_the_lines_already_written(api):
    """Records added after a write bring keys no record had: the lines of the records that stayed gain an
    empty field for each (a text with a line break among them), and the file is the frame library's csv."""
    book = api._OrderDict
    for n in range(300):
        book[f"o{n}"] = {"order_id": f"o{n}", "OrderStatus": "5", "LimitPrice": 3500.0 + n,
                         "StatusMsg": "two\nlines" if n % 70 == 3 else "已撤单"}
    api._save_data_queue.put_nowait("order")
    wait_for_order_file(api, frame_library_csv(list(book.values())))
    with api.data_lock:
        book["filled"] = {"order_id": "filled", "OrderStatus": "0", "LimitPrice": 3600.0, "trade_price": 3600.5,
                          "OrderMemo": "m"}
        book["o150"]["OrderStatus"] = "0"
    run_triggers(api, "order")
    assert read(api, "order.csv") == frame_library_csv(list(book.values()))


def test_a_book_read_ahead_after_a_write_is_written_at_the_next_trigger(api):
    """Lines made while the writer idles, for a book that grew after its file was written, are not yet on
    disk: the next trigger writes them, however little changed after the read-ahead."""
    api._is_login = True
    book = api._OrderDict
    for n in range(100):
        book[f"o{n}"] = {"order_id": f"o{n}", "OrderStatus": "5", "LimitPrice": 3500.0 + n}
    api._save_data_queue.put_nowait("order")
    wait_for_order_file(api, frame_library_csv(list(book.values())))
    for n in range(100, 2000):
        book[f"o{n}"] = {"order_id": f"o{n}", "OrderStatus": "5", "LimitPrice": 3500.0 + n}
    time.sleep(1.0)  # several idle waits of the writer, which read the grown book ahead
    run_triggers(api, "order")
    assert read(api, "order.csv") == frame_library_csv(list(book.values()))
