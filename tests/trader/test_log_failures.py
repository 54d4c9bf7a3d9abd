"""A log folder that cannot be written ends nothing: orders are placed and
filled, the books follow the broker's, the session answers; the first failed
write of a folder is told once on the console, and the first write that works
again tells how many entries were lost. Writes are made to fail by making the
folder and its file read-only (skipped where the user writes anyway, as root
does), by a directory standing where the day's file goes, or by a day's file
that opens but takes no byte (a link to /dev/full: no space left). The same
holds for the snapshot files and the instrument cache when the whole folder
cannot be written from the start: a small file system that is full (where a
private one can be mounted), or a file where the folder belongs."""

import datetime
import errno
import os
import re
import shutil
import stat
import subprocess
import sys

import pytest

import orvane.libs.fxlink as f
from order_sessions import order, start, stop
from session_probes import Printed, wait_until

FAILED = " -日志写入失败,目录:"
RECOVERED = re.compile(r" -日志写入恢复,目录:(.*),写入失败期间丢失日志(\d+)条")


def day_files(folder):
    """The day's log file and the next day's, should the date turn during a test."""
    today = datetime.date.today()
    return [os.path.join(folder, f"{d:%Y-%m-%d}.txt") for d in (today, today + datetime.timedelta(days=1))]


def standing_in(folder, make, remove):
    """Moves the day's log files aside and makes `make(path)` stand where each goes; returns the undoing."""
    moved = []
    for path in day_files(folder):
        if os.path.exists(path):
            os.rename(path, path + ".kept")
            moved.append(path)
        make(path)

    def undo():
        for path in day_files(folder):
            remove(path)
        for path in moved:
            os.rename(path + ".kept", path)

    return undo


def occupied_by_a_directory(folder):
    """Directories where the log files go; returns the undoing."""
    return standing_in(folder, os.mkdir, os.rmdir)


def full_disk(folder):
    """The day's log files as links to /dev/full: they open, and every write to them fails (no space left);
    returns the undoing."""
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system")
    return standing_in(folder, lambda path: os.symlink("/dev/full", path), os.unlink)


def read_only(folder):
    """The folder and its log files read-only; skips when the user can still write."""
    files = [p for p in day_files(folder) if os.path.exists(p)]
    for p in files:
        os.chmod(p, 0o444)
    os.chmod(folder, 0o555)

    def undo():
        os.chmod(folder, 0o755)
        for p in files:
            os.chmod(p, 0o644)

    try:
        with open(files[0], "a"):
            pass
    except PermissionError:
        return undo
    undo()
    pytest.skip("this user writes to read-only files (root)")


class Console:
    """What the sessions printed, as it grows: sys.stdout and sys.stderr are streams safe to read while the
    sessions' threads print (pytest's capture file is not) for as long as the console is open."""

    def __init__(self):
        self.out, self.err = "", ""
        self._streams = (Printed(), Printed())

    def __enter__(self):
        self._before = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = self._streams
        return self

    def __exit__(self, *exc):
        sys.stdout, sys.stderr = self._before
        self.read()

    def read(self):
        self.out += self._streams[0].take()
        self.err += self._streams[1].take()
        return self.out


def recovered_lines(text, folder):
    return [int(m.group(2)) for m in RECOVERED.finditer(text) if m.group(1) == folder]


def rb_long(broker):
    return sum(p["Position"] for p in broker.positions() if p["InstrumentID"] == "rb2705" and p["PosiDirection"] == "2")


def assert_books_agree(api, broker, order_id):
    theirs = {f"{o['FrontID']}_{o['SessionID']}_{o['OrderRef']}": o for o in broker.orders()}
    assert api._OrderDict[order_id]["OrderStatus"] == theirs[order_id]["OrderStatus"] == "0"
    assert api.get_position("rb2705")["pos_long"] == rb_long(broker)
    assert len(api._TradeDict) == len(broker.trades())


def place_and_fill(api, broker):
    """One lot bought and filled; returns the order id once the books hold the fill."""
    want = rb_long(broker) + 1
    placed = api.insert_order(order())
    assert isinstance(placed, dict), placed
    (order_id, _), = placed.items()
    wait_until(lambda: api._OrderDict.get(order_id, {}).get("OrderStatus") == "0" and rb_long(broker) == want
               and api.get_position("rb2705")["pos_long"] == want, 15, what="the fill in the books")
    return order_id


@pytest.fixture(scope="module")
def s(tmp_path_factory):
    s = start(tmp_path_factory.mktemp("log_failures"))
    yield s
    stop(s)


@pytest.mark.parametrize("block", [read_only, occupied_by_a_directory, full_disk],
                         ids=["read-only", "occupied", "full"])
def test_a_log_that_fails_after_the_login(s, block):
    with Console() as console:
        a_log_that_fails_after_the_login(s, block, console)


def a_log_that_fails_after_the_login(s, block, console):
    api, broker, folder = s.api, s.broker, s.api._logfile
    api._flush_log()
    written = os.path.getsize(day_files(folder)[0])
    undo = block(folder)
    try:
        for _ in range(2):
            order_id = place_and_fill(api, broker)
            assert_books_agree(api, broker, order_id)
        assert api.get_account_ctp({})["Balance"] == broker.account()["Balance"]
        console.read()
        assert console.out.count(FAILED) == 1
        assert f"{FAILED}{folder},错误信息:[Errno " in console.out
        assert not recovered_lines(console.out, folder)
    finally:
        undo()

    # The next entry is written again, after the line that tells the gap.
    assert api.get_account_ctp({}) is not None
    lost = wait_until(lambda: recovered_lines(console.read(), folder), 15, what="the recovery line")
    assert len(lost) == 1 and lost[0] >= 2
    with open(day_files(folder)[0], "rb") as log:
        log.seek(written)
        assert recovered_lines(log.read().decode("utf-8"), folder) == lost
    assert "Traceback" not in console.err and "OSError" not in console.err
    assert console.out.count(FAILED) == 1

    # A client's own logs_txt still raises.
    undo = occupied_by_a_directory(folder)
    try:
        with pytest.raises(OSError):
            f.logs_txt("a client's entry", folder, False)
    finally:
        undo()


def test_log_folders_that_fail_from_the_start(tmp_path):
    with Console() as console:
        log_folders_that_fail_from_the_start(tmp_path, console)


def log_folders_that_fail_from_the_start(tmp_path, console):
    # Both sessions' folders, made before the sessions, with the day's file taken.
    trading = str(tmp_path / "logs" / "9999" / "100001") + "/"
    market = str(tmp_path / "logs" / "9999" / "100001" / "Md") + "/"
    for folder in (trading, market):
        os.makedirs(folder)
    undo = [occupied_by_a_directory(folder) for folder in (trading, market)]
    s = start(tmp_path)
    try:
        assert (s.api._logfile, s.md._logfile) == (trading, market)
        order_id = place_and_fill(s.api, s.broker)
        assert_books_agree(s.api, s.broker, order_id)
        console.read()
        assert " -初始化完成" in console.out  # printed though never written
        for folder in (trading, market):
            assert console.out.count(f"{FAILED}{folder},") == 1, folder
        assert console.out.count(FAILED) == 2
        assert "Traceback" not in console.err and "Exception ignored" not in console.err
        assert all(stat.S_ISDIR(os.stat(p).st_mode) for p in day_files(trading))
    finally:
        stop(s)
        for u in undo:
            u()


UNWRITTEN = re.compile(r" -(?:快照文件|合约属性缓存文件)写入失败,文件:(\S+?),错误信息:")
REWRITTEN = re.compile(r" -快照文件恢复写入,文件:(\S+?),此前(\d+)次写入失败")
MUST_TELL = {"ProductProperty.csv", "order.csv", "trade.csv", "positions.csv", "positiondetail.csv",
             "positiondetailtrade.csv"}


def file_in_place(folder):
    """A file where the folder belongs: nothing can be made or written in it; returns the undoing."""
    os.makedirs(os.path.dirname(folder.rstrip("/")))
    open(folder.rstrip("/"), "w").close()
    return lambda: os.remove(folder.rstrip("/"))


def full_file_system(folder):
    """Every free byte of the (small) file system mounted at `folder` taken by one file; returns the undoing."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        for size in (1 << 16, 1 << 12, 1):
            while True:
                try:
                    os.write(fd, b"x" * size)
                except OSError as e:
                    assert e.errno == errno.ENOSPC
                    break
    finally:
        os.close(fd)
    return lambda: os.remove(filler)


def a_folder_unwritable_from_the_start(base, block, console):
    folder = str(base / "logs" / "9999" / "100001") + "/"
    undo = block(folder)
    s = start(base)  # logs in: the cache that could not be written ended the session before it did
    try:
        assert s.api._logfile == folder
        order_id = place_and_fill(s.api, s.broker)
        assert_books_agree(s.api, s.broker, order_id)
        place_and_fill(s.api, s.broker)

        def told():
            return [os.path.basename(p) for p in UNWRITTEN.findall(console.read())]

        wait_until(lambda: MUST_TELL <= set(told()), 15, what="every file told of")
        assert len(told()) == len(set(told())), told()  # each file once
        out = console.out
        assert "初始化完成" in out and "交易接口释放" not in out
        assert "合约属性缓存文件写入失败" in out and "下次启动重新查询合约" in out
        assert out.count(FAILED) == 2  # the trading and the market-data session's folders, once each
        assert "Traceback" not in console.err and "Exception ignored" not in console.err

        # Once the folder can be written again, so are the files, and each says how many writes failed.
        undo()
        place_and_fill(s.api, s.broker)
        wait_until(lambda: {"order.csv", "trade.csv", "positions.csv", "positiondetailtrade.csv"}
                   <= {os.path.basename(p) for p, _ in REWRITTEN.findall(console.read())}, 15, what="the rewrites")
        assert all(int(n) >= 1 for _, n in REWRITTEN.findall(console.out))
        assert recovered_lines(console.out, folder)
        # Listed once the session has ended: until then the writer may be midway through a file.
        stop(s)
        s = None
        names = os.listdir(folder)
        assert {"order.csv", "trade.csv", "positions.csv", "positiondetailtrade.csv"} <= set(names)
        # The cache was never written whole nor in part, so the next start queries the instruments.
        assert "ProductProperty.csv" not in names and not [n for n in names if n.endswith(".tmp")]
    finally:
        if s is not None:
            stop(s)


# A private mount namespace (as the user's own root) whose file system at "$1" is a small tmpfs, then "$2"...
PRIVATE_MOUNT = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                 'mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec "$@"', "sh"]


def can_mount_a_file_system(folder):
    if shutil.which("unshare") is None:
        return False
    return subprocess.run(PRIVATE_MOUNT + [str(folder), "true"], capture_output=True, timeout=30).returncode == 0


def test_a_folder_that_cannot_be_written_from_the_start(tmp_path):
    with Console() as console:
        a_folder_unwritable_from_the_start(tmp_path, file_in_place, console)


def test_a_full_disk_from_the_start(tmp_path):
    # The scenario runs in a process of its own, with a private 1 MB file system mounted at the log folder.
    folder = tmp_path / "logs" / "9999" / "100001"
    os.makedirs(folder)
    if not can_mount_a_file_system(folder):
        pytest.skip("no private file system can be mounted here (user namespaces off)")
    here = os.path.dirname(os.path.abspath(__file__))
    code = ("import pathlib, sys; sys.path[:0] = sys.argv[1:3]; import test_log_failures as t; "
            "t.a_full_disk_run(pathlib.Path(sys.argv[3]))")
    run = subprocess.run(PRIVATE_MOUNT + [str(folder), sys.executable, "-c", code, here, os.path.dirname(here),
                                          str(tmp_path)], capture_output=True, text=True, timeout=180)
    assert run.returncode == 0 and run.stdout.endswith("ran\n"), run.stdout[-3000:] + run.stderr[-3000:]


def a_full_disk_run(base):
    """The scenario in a process whose log folder is a file system of its own."""
    from orvane.libs import _ctp_session

    _ctp_session.RECONNECT_INTERVAL = 0.2
    with Console() as console:
        a_folder_unwritable_from_the_start(base, full_file_system, console)
    print("ran")
