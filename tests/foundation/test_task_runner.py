import asyncio
import datetime
import re
import threading
import time

import pytest

import orvane.libs.fxlink as f

NOT_STARTED = "事件循环未启动，请先调用 start_loop()"


def today():
    return datetime.date.today().strftime("%Y-%m-%d")


@pytest.fixture
def runner(tmp_path):
    r = f.AsyncTaskRunner(str(tmp_path), _print=False, sf="_tasks")
    yield r
    r.stop_loop()


def test_lifecycle(runner):
    assert runner._loop_running is False and runner._loop_thread is None
    never = asyncio.sleep(0)
    with pytest.raises(RuntimeError, match=re.escape(NOT_STARTED)):
        runner.submit_async_task(never)
    never.close()
    runner.stop_loop()  # never started: returns at once

    runner.start_loop()
    thread = runner._loop_thread
    runner.start_loop()  # no second thread
    assert runner._loop_thread is thread and thread.is_alive()

    async def add(a, b):
        return a + b

    assert runner.submit_async_task(add(2, 3)).result(5) == 5
    runner.stop_loop()
    assert runner._loop_running is False and not thread.is_alive()
    assert runner._loop.is_closed()
    runner.stop_loop()  # second stop does nothing
    late = add(1, 1)
    with pytest.raises(RuntimeError, match=re.escape(NOT_STARTED)):
        runner.submit_async_task(late)
    late.close()
    with pytest.raises(RuntimeError, match="不能再次启动"):
        runner.start_loop()


def test_async_wrapper_runs_blocking_calls_on_the_pool(runner):
    runner.start_loop()
    loop_thread = []

    def blocking(a, *, scale):
        time.sleep(0.05)
        return (a * scale, threading.current_thread().name)

    async def use():
        loop_thread.append(threading.current_thread().name)
        coro = runner.async_wrapper(blocking, 4, scale=10)
        assert asyncio.iscoroutine(coro)
        return await coro

    value, worker = runner.submit_async_task(use()).result(5)
    assert value == 40 and worker != loop_thread[0]

    async def failing():
        return await runner.async_wrapper(int, "not a number")

    with pytest.raises(ValueError):
        runner.submit_async_task(failing()).result(5)


def test_on_task_complete_logs_failures_only(runner, tmp_path):
    runner.start_loop()
    log = tmp_path / f"{today()}_tasks.txt"

    async def fine():
        return 1

    ok = runner.submit_async_task(fine())
    ok.result(5)
    runner.on_task_complete(ok)
    assert not log.exists()

    async def boom():
        raise KeyError("missing leg")

    bad = runner.submit_async_task(boom())
    with pytest.raises(KeyError):
        bad.result(5)
    runner.on_task_complete(bad)
    text = log.read_text(encoding="utf-8")
    assert re.fullmatch(
        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? -Traceback \(most recent call last\):\n.*"
        r"KeyError: 'missing leg'\n\n\n-{30}\n",
        text, re.S)


def test_stop_cancels_pending_tasks_and_waits_for_pool_calls(runner, tmp_path):
    runner.start_loop()
    finished = []

    async def forever():
        await asyncio.sleep(3600)

    def slow_call():
        time.sleep(0.3)
        finished.append(True)

    async def blocking():
        await runner.async_wrapper(slow_call)

    pending = runner.submit_async_task(forever())
    in_pool = runner.submit_async_task(blocking())
    pending.add_done_callback(runner.on_task_complete)
    time.sleep(0.1)
    runner.stop_loop()
    assert finished == [True]  # the pool call ended before stop_loop returned
    assert pending.cancelled() and in_pool.done()
    assert not (tmp_path / f"{today()}_tasks.txt").exists()  # a cancelled task is no error


def test_stop_from_the_loop_thread_returns(runner):
    runner.start_loop()

    async def stop_from_inside():
        runner.stop_loop()
        return "returned"

    assert runner.submit_async_task(stop_from_inside()).result(5) == "returned"
    runner._loop_thread.join(5)
    assert runner._loop_running is False
